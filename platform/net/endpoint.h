// A QUIC endpoint: one UDP socket, one Ed25519 identity, dialling and accepting connections.
//
// Peers are addressed by `EndpointId`. `connect` dials the given address hints plus what the
// endpoint's address lookup knows (records added with `add_node_addr` and addresses learned
// from connections already seen), checks that the peer's key is the id asked for, and
// negotiates the ALPN. `accept` hands out incoming connections after their handshake and the
// hook chain. Relays: this platform has none yet; the relay-facing parts of the API report
// none, so a relay transport can be added behind it later.
//
// The handle is shared: copies share one endpoint; `close()` through any copy closes it for all.
// Thread safety: any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/net/connection.h"
#include "platform/net/hooks.h"
#include "platform/net/identity.h"
#include "platform/net/socket_addr.h"
#include "platform/net/transport_config.h"
#include "platform/runtime/task.h"

namespace vorel::net {

namespace detail {
struct EndpointRef;
}

struct EndpointOptions {
  std::optional<SecretKey> secret_key;            // fresh random identity when absent
  std::vector<std::vector<uint8_t>> alpns;        // accepted on incoming connections
  std::optional<SocketAddr> bind_addr;            // 0.0.0.0:0 when absent
  TransportConfig transport;
  std::vector<std::shared_ptr<EndpointHook>> hooks;  // walked in this order
};

// The socket's and connection table's counters, for metrics export.
struct SocketCounters {
  uint64_t send_packets = 0;
  uint64_t send_bytes = 0;
  uint64_t recv_packets = 0;
  uint64_t recv_bytes = 0;
  uint64_t recv_dropped = 0;  // datagrams that belonged to no connection or did not parse
  uint64_t retries_sent = 0;  // Retry packets asking a client to prove its address
  uint64_t conns_opened = 0;  // connections whose handshake completed, either direction
  uint64_t conns_closed = 0;  // of those, the ones that have closed since
};

class Endpoint {
 public:
  // Binds the socket and starts receiving. Errors: kIo (bind failure), kInternal (TLS set-up).
  [[nodiscard]] static Result<Endpoint> bind(EndpointOptions options);

  const EndpointId& id() const;
  const SecretKey& secret_key() const;
  SocketAddr local_addr() const;
  // Addresses peers can dial: the bound address, or each interface's address when bound to
  // the wildcard address.
  std::vector<SocketAddr> direct_addresses() const;

  // Remembers addresses for `id` in the in-memory lookup.
  void add_node_addr(const EndpointId& id, const std::vector<SocketAddr>& addresses);
  // What the lookup knows about `id`.
  std::vector<SocketAddr> lookup(const EndpointId& id) const;

  // Dials `id` with `alpn`; `hints` are tried before what the lookup knows. Errors: kClosed
  // (endpoint closed), kInvalidArgument (no address known), the handshake's failure (identity
  // mismatch, ALPN refused, time-out) or a hook's rejection. Cancellation: total (a half-made
  // connection is abandoned).
  runtime::Task<Result<Connection>> connect(EndpointId id, std::vector<SocketAddr> hints,
                                            std::vector<uint8_t> alpn);
  // The next incoming connection whose handshake completed and that the hooks accepted.
  // Errors: kClosed "endpoint closed, no incoming connection". Cancellation: total.
  runtime::Task<Result<Connection>> accept();

  // Closes every connection (LocallyClosed) and the socket; waits a bounded time for the
  // receive loop to end. Idempotent.
  runtime::Task<void> close();
  // Completes once the endpoint has been closed by any holder. Cancellation: total.
  runtime::Task<void> closed();
  bool is_closed() const;

  SocketCounters counters() const;

 private:
  explicit Endpoint(std::shared_ptr<detail::EndpointRef> ref) : ref_(std::move(ref)) {}
  // Dropping the last handle (connections hold one too) closes the endpoint.
  std::shared_ptr<detail::EndpointRef> ref_;
};

}  // namespace vorel::net
