// MeshConnection.authorize_tunnel and open_tunnel: granting a one-time TCP tunnel ticket on a
// connection, and presenting one to the peer that granted it.
#include <algorithm>
#include <string>
#include <vector>

#include "bindings/python/glue/args.h"
#include "bindings/python/glue/error.h"
#include "bindings/python/net/internal.h"
#include "bindings/python/net/net.h"
#include "core/src/tunnel/open_tunnel.h"

namespace vorel::py {
namespace {

using runtime::Task;

// Turns Python arguments into tunnel grants and tunnel opens on an RPC connection. For a grant,
// from_py checks the Python types of the whole target list, then authorize_tunnel checks kinds and
// addresses and returns the ticket bytes directly. For an open, the ticket bytes are copied into a
// fixed-size ticket and a coroutine does the network work behind an awaitable. One bad target
// refuses the whole grant, because the connection is called only after the checking loop has
// ended.
constexpr const char* kTargetsShape = "a list of (kind, host, port) tuples";

std::optional<TunnelTargetArg> to_target(PyObject* item) {
  if (!PyTuple_Check(item) || PyTuple_Size(item) != 3) {
    raise_wrong_type(item, "targets", kTargetsShape);
    return std::nullopt;
  }
  auto kind = to_string(PyTuple_GetItem(item, 0), "targets");
  if (!kind) return std::nullopt;
  auto host = to_string(PyTuple_GetItem(item, 1), "targets");
  if (!host) return std::nullopt;
  auto port = to_uint<uint16_t>(PyTuple_GetItem(item, 2), "targets");
  if (!port) return std::nullopt;
  return TunnelTargetArg{std::move(*kind), std::move(*host), *port};
}

// Only TCP, and only IP literals: a grant names exactly the addresses it will reach.
std::optional<tunnel_state::TunnelTarget> check_target(const TunnelTargetArg& target) {
  if (target.kind != "tcp") {
    raise(PyExc_NotImplementedError,
          "tunnel kind \"" + target.kind + "\" not supported in v1 (TCP only)");
    return std::nullopt;
  }
  const bool bare_v6 = target.host.find(':') != std::string::npos && !target.host.starts_with('[');
  const std::string port = std::to_string(target.port);
  const std::string text = bare_v6 ? "[" + target.host + "]:" + port : target.host + ":" + port;
  auto address = net::SocketAddr::parse(text);
  if (!address) {
    raise(PyExc_ValueError, "bad address: " + address.error().display());
    return std::nullopt;
  }
  return tunnel_state::TunnelTarget{*address};
}

// Takes the connection and ticket by value, since the coroutine can outlive the Python call that
// started it.
Task<PyBuilder> open_tunnel_operation(connection::RpcConnection connection,
                                      tunnel_state::TunnelTicket ticket) {
  auto pair = co_await tunnel::open_tunnel(std::move(connection), ticket);
  if (!pair) co_return mesh_error_result(pair.error());
  co_return stream_pair_result(std::move(*pair));
}

}  // namespace

// Every element's Python type first, as a typed list; kinds and addresses are checked after.
bool from_py(PyObject* value, const char*, TunnelTargets& out) {
  if (!PyList_Check(value) && !PyTuple_Check(value)) {
    raise_wrong_type(value, "targets", kTargetsShape);
    return false;
  }
  const Py_ssize_t size = PySequence_Size(value);
  out.targets.reserve(size_t(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    // PySequence_GetItem returns a new reference, which Ref gives up at the end of each pass, so
    // the target must own its strings by then.
    Ref item = Ref::steal(PySequence_GetItem(value, i));
    if (!item) return false;
    auto target = to_target(item.get());
    if (!target) return false;
    out.targets.push_back(std::move(*target));
  }
  return true;
}

PyObject* authorize_tunnel(const connection::RpcConnection& connection, TunnelTargets given,
                           uint64_t ttl_secs) {
  std::vector<tunnel_state::TunnelTarget> targets;
  targets.reserve(given.targets.size());
  for (const TunnelTargetArg& target : given.targets) {
    auto checked = check_target(target);
    if (!checked) return nullptr;
    targets.push_back(*checked);
  }
  // Anything past the maximum is refused alike; clamping keeps huge values off the
  // signed seconds type.
  const std::chrono::seconds ttl(std::min<uint64_t>(ttl_secs, uint64_t(1) << 31));
  auto ticket = connection.authorize_tunnel(std::move(targets), ttl);
  if (!ticket) return raise(PyExc_ValueError, ticket.error().display());
  return to_py_bytes(*ticket);
}

PyObject* open_tunnel(const connection::RpcConnection& connection, ByteArg bytes) {
  // The copy below fills a ticket of fixed size, so the length must match exactly before it runs;
  // a longer argument would write past the end.
  if (bytes.span().size() != tunnel_state::kTicketSize) {
    return raise(PyExc_ValueError,
                 "ticket must be 32 bytes, got " + std::to_string(bytes.span().size()));
  }
  tunnel_state::TunnelTicket ticket;
  std::copy(bytes.span().begin(), bytes.span().end(), ticket.begin());
  return to_awaitable(open_tunnel_operation(connection, ticket));
}

}  // namespace vorel::py
