// MeshConnection: one established connection, its streams, datagrams, close, path statistics
// and the single-crossing unary call.
#include <functional>
#include <memory>
#include <mutex>

#include "bindings/python/glue/error.h"
#include "bindings/python/glue/method.h"
#include "bindings/python/glue/parked.h"
#include "bindings/python/glue/shared_arg.h"
#include "bindings/python/net/internal.h"
#include "bindings/python/net/net.h"
#include "platform/net/identity.h"

namespace vorel::py {
namespace {

using runtime::Task;

// The connection is taken by value so that the coroutine frame keeps its handle for as long as the
// wait lasts, even if Python drops the MeshConnection.
Task<PyBuilder> open_bi_operation(connection::RpcConnection connection) {
  auto pair = co_await connection.open_bi();
  if (!pair) co_return mesh_error_result(pair.error());
  co_return stream_pair_result(std::move(*pair));
}

Task<PyBuilder> open_uni_operation(connection::RpcConnection connection) {
  auto send = co_await connection.open_uni();
  if (!send) co_return mesh_error_result(send.error());
  // The Python stream is created in the builder because that needs the GIL. The lambda is mutable
  // as it moves the stream out, so it can run just once.
  co_return [send = std::move(*send)]() mutable { return new_mesh_send_stream(std::move(send)); };
}

Task<PyBuilder> accept_uni_operation(connection::RpcConnection connection) {
  auto recv = co_await connection.accept_uni();
  if (!recv) co_return mesh_error_result(recv.error());
  co_return [recv = std::move(*recv)]() mutable { return new_mesh_recv_stream(std::move(recv)); };
}

Task<PyBuilder> read_datagram_operation(net::Connection connection) {
  auto datagram = co_await connection.read_datagram();
  if (!datagram) co_return mesh_error_result(datagram.error());
  // The datagram travels in the capture and is copied into a bytes object when the builder runs.
  co_return [datagram = std::move(*datagram)] { return to_py_bytes(datagram); };
}

// Describes the close in a dict whose shape does not depend on the cause. With application code 7
// and reason b"bye" the entries are code 7 and reason b"bye"; without an application code they are
// None and the cause's display text as bytes. So "reason" is bytes either way, and "code" tells
// which case applies.
Task<PyBuilder> closed_operation(net::Connection connection) {
  net::CloseCause cause = co_await connection.closed();
  co_return [cause = std::move(cause)]() -> PyObject* {
    const auto code = cause.application_code();
    const std::string kind_text = cause.debug_text();
    Ref kind = Ref::steal(PyUnicode_FromStringAndSize(kind_text.data(), Py_ssize_t(kind_text.size())));
    // Declared out here so that the text is still alive when it is copied into the bytes object
    // below.
    std::string display;
    if (!code) display = cause.display();
    Ref reason = Ref::steal(code ? to_py_bytes(cause.reason) : to_py_bytes(display));
    Ref code_object = Ref::steal(code ? PyLong_FromUnsignedLongLong(*code) : Py_NewRef(Py_None));
    if (!kind || !reason || !code_object) return nullptr;
    // The O format takes its own references for the dict, so the Refs still release theirs on
    // return.
    return Py_BuildValue("{s:O,s:O,s:O}", "kind", kind.get(), "code", code_object.get(), "reason",
                         reason.get());
  };
}

// Both routes of unary_call end here, the runtime task and the parked reply, so Python sees the
// same tuple and the same errors whichever was taken.
PyBuilder reply_result(Result<exchange::UnaryReply> reply) {
  if (!reply) return mesh_error_result(reply.error());
  return unary_reply_result(std::move(*reply));
}

Task<PyBuilder> unary_call_operation(connection::RpcConnection connection,
                                     std::vector<uint8_t> header, SharedBytes request) {
  co_return reply_result(
      co_await exchange::unary_call(std::move(connection), std::move(header), std::move(request)));
}

// Awaits the reply parked on the stream. Cancelling the future abandons the call.
PyObject* await_parked_reply(stream::CoreRecvStream recv, LoopFuture target) {
  // The lambda captures `recv` by reference, and `recv` ends with this function. await_parked must
  // therefore run it before returning and not store it for later.
  return await_parked(
      std::move(target),
      [&recv](auto deliver) {
        return exchange::park_unary_reply(std::move(recv), std::move(deliver));
      },
      reply_result);
}

// Shared by the immediate and the parked route of accept_bi, so both give the same (send, recv)
// result.
PyBuilder accepted_result(Result<connection::CoreStreamPair> accepted) {
  if (!accepted) return mesh_error_result(accepted.error());
  return stream_pair_result(std::move(*accepted));
}

// Waits for the peer's next stream without a runtime task: each arrival on the connection runs
// a step, and the step that takes a stream settles the future.
class ParkedAccept : public std::enable_shared_from_this<ParkedAccept> {
 public:
  ParkedAccept(connection::RpcConnection connection, std::shared_ptr<FutureSettler> settler)
      : connection_(std::move(connection)), settler_(std::move(settler)) {}

  // Makes one attempt to take a stream. accept_bi calls it once after construction, and after a
  // miss the connection calls it again on arrival. The mutex keeps an attempt and a cancellation
  // from overlapping.
  void step() {
    std::lock_guard lock(mutex_);
    // A step may already be on its way when the future is settled or cancelled. Returning before
    // try_accept_bi matters: a stream taken now would have nobody to receive it.
    if (over_) return;
    auto accepted = connection_.try_accept_bi();
    if (!accepted) {
      // The callback holds a shared pointer, which keeps this object alive while it waits; that
      // works only for an object owned by a shared_ptr, so step() cannot be called from the
      // constructor. The callback takes mutex_ again, so it has to run after this step ends and
      // not from inside when_incoming.
      withdraw_ = connection_.when_incoming([self = shared_from_this()] { self->step(); });
      return;
    }
    // Set before settling, so that later steps do nothing and the future is settled from here at
    // most once.
    over_ = true;
    settler_->settle(accepted_result(std::move(*accepted)));
  }

  // The future was cancelled: take no stream from now on.
  void stop() {
    // The withdrawal is moved out under the lock but run after it is released. A step waiting for
    // mutex_ can then proceed, see over_ and return, even while the withdrawal is in progress.
    std::function<void()> withdraw;
    {
      std::lock_guard lock(mutex_);
      over_ = true;
      withdraw = std::move(withdraw_);
    }
    // It is empty when no attempt has missed yet, and calling an empty std::function would throw.
    if (withdraw) withdraw();
  }

 private:
  const connection::RpcConnection connection_;
  const std::shared_ptr<FutureSettler> settler_;
  std::mutex mutex_;  // steps run on runtime threads, stop on the loop's
  // Goes from false to true once, by settling or by cancelling, and is read and written under
  // mutex_.
  bool over_ = false;
  // Cancels the latest registration with the connection; each missed attempt replaces it.
  std::function<void()> withdraw_;
};

// accept_bi: a stream already waiting is handed over at once, without a runtime trip; else the
// future waits parked on the connection.
PyObject* accept_bi(const connection::RpcConnection& connection) {
  // The future is made first because try_accept_bi removes the stream from the connection. If
  // creating the future failed after that, the stream would be lost.
  auto target = new_loop_future();
  if (!target) return nullptr;
  auto accepted = connection.try_accept_bi();
  if (accepted) return ready_awaitable(accepted_result(std::move(*accepted)), std::move(*target));
  std::shared_ptr<FutureSettler> settler;
  // The cancel callback has to exist before the ParkedAccept does, since settled_later produces
  // the settler that ParkedAccept needs. This shared holder breaks the circle: the callback keeps
  // the holder, and the pointer inside is filled in afterwards.
  auto parked = std::make_shared<std::shared_ptr<ParkedAccept>>();
  PyObject* future = settled_later(
      settler,
      [parked] {
        // The holder is still empty if the callback runs before the ParkedAccept has been created.
        if (*parked) (*parked)->stop();
      },
      std::move(*target));
  // Nothing has been parked and no stream taken at this point, so a failure needs no clean-up.
  if (future == nullptr) return nullptr;
  *parked = std::make_shared<ParkedAccept>(connection, std::move(settler));
  (*parked)->step();
  // The first step tried the connection again, so a stream that arrived after the check at the top
  // is picked up, and the future may already be on its way to being settled.
  return future;
}

// Adapts a coroutine to the signature the method table expects. Choosing the operation as a
// template argument gives each one its own function, and the by-value parameter copies the
// connection handle into the task.
template <Task<PyBuilder> (*operation)(connection::RpcConnection)>
PyObject* connection_awaitable(const connection::RpcConnection& connection) {
  return to_awaitable(operation(connection));
}

// The same adapter for operations that work on the underlying net::Connection instead of the
// RpcConnection.
template <Task<PyBuilder> (*operation)(net::Connection)>
PyObject* net_awaitable(const connection::RpcConnection& connection) {
  return to_awaitable(operation(connection.connection()));
}

// This answers during the call instead of returning an awaitable: None when the datagram was
// accepted for sending, an exception when it was refused. None says nothing about delivery.
PyObject* send_datagram(const connection::RpcConnection& connection, ByteArg data) {
  net::Connection net = connection.connection();
  if (auto sent = net.send_datagram(data.span()); !sent) return err_to_py(sent.error());
  Py_RETURN_NONE;
}

std::optional<size_t> max_datagram_size(const connection::RpcConnection& connection) {
  return connection.connection().max_datagram_size();
}

size_t datagram_send_buffer_space(const connection::RpcConnection& connection) {
  return connection.connection().datagram_send_buffer_space();
}

std::string remote_id(const connection::RpcConnection& connection) {
  return net::to_hex(connection.connection().remote_id());
}

// Returns without waiting; code that needs to know the connection has ended awaits closed().
// Whatever net.close refuses is raised as an exception.
PyObject* close(const connection::RpcConnection& connection, uint64_t code, ByteArg reason) {
  net::Connection net = connection.connection();
  if (auto closed = net.close(code, reason.span()); !closed) return err_to_py(closed.error());
  Py_RETURN_NONE;
}

PyObject* connection_info(const connection::RpcConnection& connection) {
  return new_connection_info(connection.connection());
}

PyObject* transport_snapshot(const connection::RpcConnection& connection) {
  return new_transport_snapshot(connection.connection());
}

// The path statistics read "the selected path": none once the peer's address is unknown.
net::PathStats path_stats(const connection::RpcConnection& connection) {
  const net::Connection& net = connection.connection();
  // With no peer address the statistics fall back to a default PathStats, so the getters below
  // return a number instead of raising. Each getter calls this anew, so two values read one after
  // the other can belong to different moments.
  return net.remote_address() ? net.stats() : net::PathStats{};
}

// Nanoseconds are divided as a double, which keeps the fraction: 1,234,567 ns gives 1.234567 ms.
double rtt_ms(const connection::RpcConnection& connection) {
  return double(path_stats(connection).rtt_ns) / 1e6;
}

// The counter is chosen by a member pointer as template argument, so one body serves all the
// counters in the method table.
template <uint64_t net::PathStats::*field>
uint64_t path_counter(const connection::RpcConnection& connection) {
  return path_stats(connection).*field;
}

PyObject* unary_call(const connection::RpcConnection& connection, ByteArg header, ByteArg request) {
  auto target = new_loop_future();
  if (!target) return nullptr;
  auto shared = share_bytes(request, target->loop.get());
  if (!shared) return nullptr;
  // Opening and writing usually need no wait: done here, only the reply is awaited.
  if (auto started = exchange::try_start_unary_call(connection, header.span(), *shared)) {
    if (!*started) return ready_awaitable(mesh_error_result(started->error()), std::move(*target));
    return await_parked_reply(std::move(**started), std::move(*target));
  }
  return to_awaitable(unary_call_operation(connection, header.to_vector(), std::move(*shared)),
                      std::move(*target));
}

PyMethodDef connection_methods[] = {
    method<"open_bi()", connection_awaitable<open_bi_operation>>(
        "Open a bidirectional QUIC stream, returning (send, recv)."),
    method<"open_uni()", connection_awaitable<open_uni_operation>>(
        "Open a unidirectional QUIC stream, returning its send half."),
    method<"accept_bi()", accept_bi>("Accept an incoming bidirectional stream from the peer."),
    method<"accept_uni()", connection_awaitable<accept_uni_operation>>(
        "Accept an incoming unidirectional stream from the peer."),
    method<"send_datagram(data)", send_datagram>(
        "Send an unreliable datagram over this connection."),
    method<"read_datagram()", net_awaitable<read_datagram_operation>>(
        "Read the next datagram received on this connection."),
    method<"max_datagram_size()", max_datagram_size>(
        "Return the maximum datagram size for this connection.\n"
        "Returns None if datagrams are not supported."),
    method<"datagram_send_buffer_space()", datagram_send_buffer_space>(
        "Return the available buffer space for datagram sends."),
    method<"remote_id()", remote_id>("Return the remote endpoint's ID as a string."),
    method<"close(code, reason)", close>(
        "Close the connection at once with an application error code and reason bytes."),
    method<"closed()", net_awaitable<closed_operation>>(
        "Complete when the connection is closed, with {\"kind\", \"code\", \"reason\"}."),
    method<"connection_info()", connection_info>("Return information about this connection."),
    method<"transport_snapshot()", transport_snapshot>(
        "Snapshot of the currently selected network path. Cheap; safe to\n"
        "call once per RPC dispatch."),
    method<"rtt_ms()", rtt_ms>("Current round-trip time in milliseconds for the selected path."),
    method<"bytes_sent()", path_counter<&net::PathStats::udp_tx_bytes>>(
        "Total bytes sent on the selected path (UDP layer)."),
    method<"bytes_recv()", path_counter<&net::PathStats::udp_rx_bytes>>(
        "Total bytes received on the selected path (UDP layer)."),
    method<"congestion_window()", path_counter<&net::PathStats::congestion_window>>(
        "Current congestion window size in bytes."),
    method<"lost_packets()", path_counter<&net::PathStats::lost_packets>>(
        "Number of lost packets on the selected path."),
    method<"congestion_events()", path_counter<&net::PathStats::congestion_events>>(
        "Number of congestion events on the selected path."),
    method<"current_mtu()", path_counter<&net::PathStats::current_mtu>>(
        "Current path MTU in bytes."),
    method<"unary_call(header_frame, request_frame)", unary_call>(
        "Execute a complete unary RPC in one FFI crossing.\n\n"
        "Takes pre-encoded header and request frames (raw bytes from the\n"
        "Python codec). Returns (response_payload, response_flags,\n"
        "trailer_payload, trailer_flags) as raw bytes for Python to decode."),
    method<"authorize_tunnel(targets, ttl_secs)", authorize_tunnel>(
        "Grant the peer a one-time ticket to tunnel to one of `targets`.\n\n"
        "`targets` is a preference-ordered list of (kind, host, port) tuples; kind\n"
        "must be \"tcp\" and host an IPv4 or IPv6 literal. `ttl_secs` is at most 120;\n"
        "0 means 30. Returns the 32-byte ticket, to be returned to the peer in an\n"
        "RPC response."),
    method<"open_tunnel(ticket)", open_tunnel>(
        "Open a tunnel granted by the peer with a 32-byte ticket, returning\n"
        "(send, recv). A refused ticket shows as the stream ending or failing."),
    kEndOfMethods,
};

// There is no constructor slot: a MeshConnection is made by new_mesh_connection around a
// connection that already exists.
PyType_Slot connection_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<connection::RpcConnection>)},
    {Py_tp_methods, connection_methods},
    {Py_tp_doc, const_cast<char*>("An established QUIC connection to a peer endpoint.")},
    {0, nullptr},
};

// The size must match the Box that new_mesh_connection fills and box_dealloc destroys.
PyType_Spec connection_spec = {"vorel.MeshConnection", sizeof(Box<connection::RpcConnection>), 0,
                               kNetObjectFlags, connection_slots};
TypeCell connection_type(&connection_spec);

}  // namespace

PyObject* new_mesh_connection(connection::RpcConnection connection) {
  PyTypeObject* type = connection_type.get();
  return type ? box(type, std::move(connection)) : nullptr;
}

// Exact type match, so subclasses are refused. The pointer leads into the Python object; copy the
// handle if it must outlive the call.
const connection::RpcConnection* mesh_connection_arg(PyObject* object, const char* argument) {
  PyTypeObject* type = connection_type.get();
  if (type == nullptr) return nullptr;
  if (Py_TYPE(object) != type) {
    raise_wrong_type(object, argument, "MeshConnection");
    return nullptr;
  }
  return &unbox<connection::RpcConnection>(object);
}

int add_mesh_connection_class(PyObject* module) { return connection_type.add_to(module); }

// Wraps both halves when the builder runs, giving the tuple in the order (send, recv). The halves
// are moved out of the capture, so the builder is good for one run.
PyBuilder stream_pair_result(connection::CoreStreamPair pair) {
  return [pair = std::move(pair)]() mutable -> PyObject* {
    Ref send = Ref::steal(new_mesh_send_stream(std::move(pair.send)));
    // The second half is wrapped only if the first succeeded; otherwise the error already set is
    // the one to report.
    Ref recv = Ref::steal(send ? new_mesh_recv_stream(std::move(pair.recv)) : nullptr);
    // PyTuple_Pack takes its own references, and the Refs release theirs on return.
    return recv ? PyTuple_Pack(2, send.get(), recv.get()) : nullptr;
  };
}

// The payloads stay in the capture until the builder copies them into bytes objects; decoding them
// is left to Python.
PyBuilder unary_reply_result(exchange::UnaryReply reply) {
  return [reply = std::move(reply)]() -> PyObject* {
    Ref data = Ref::steal(to_py_bytes(reply.data_payload));
    Ref trailer = Ref::steal(to_py_bytes(reply.trailer_payload));
    if (!data || !trailer) return nullptr;
    // The i format reads a C int from the variable arguments, so the flags are converted
    // explicitly. The order is data, its flags, trailer, its flags.
    return Py_BuildValue("(OiOi)", data.get(), int(reply.data_flags), trailer.get(),
                         int(reply.trailer_flags));
  };
}

}  // namespace vorel::py
