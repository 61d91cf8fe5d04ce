// A QUIC endpoint: one UDP socket, one Ed25519 identity, dialling and accepting connections.
//
// Peers are addressed by `EndpointId`. `connect` dials the given address hints plus what the
// endpoint's address lookup knows (records added with `add_node_addr` and addresses learned
// from connections already seen), checks that the peer's key is the id asked for, and
// negotiates the ALPN. `accept` hands out incoming connections after their handshake and the
// hook chain. With a relay map the endpoint keeps a home relay, publishes its address record
// there, finds peers by id on the relays, and carries a connection over a relay wherever no
// direct path answers first (see relay/relay_transport.h and detail/relay_routes.h).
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
#include "platform/net/relay/relay_proxy.h"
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
  std::vector<std::string> relay_urls;  // the relay map; empty: no relays
  RelayProxy relay_proxy;               // how relay connections leave the host
  bool ip_transport = true;             // false: relays only, no direct UDP paths
  // Asks the gateway for a mapping of our UDP port (NAT-PMP, then UPnP IGD) and advertises it.
  // Only with a relay map, where peers look us up by id, and an IPv4 socket bound to the
  // wildcard or a non-loopback address.
  bool port_mapping = true;
  // Answers lookups for our id on the local link and looks peers up there (multicast DNS).
  bool local_discovery = false;
};

// The socket's and connection table's counters, for metrics export.
struct SocketCounters {
  uint64_t send_packets = 0;
  uint64_t send_bytes = 0;
  uint64_t send_bytes_ipv6 = 0;  // of send_bytes, those to IPv6 peers
  uint64_t recv_packets = 0;
  uint64_t recv_bytes = 0;
  uint64_t recv_bytes_ipv6 = 0;  // of recv_bytes, those from IPv6 peers
  uint64_t recv_dropped = 0;  // datagrams that belonged to no connection or did not parse
  uint64_t retries_sent = 0;  // Retry packets asking a client to prove its address
  uint64_t conns_opened = 0;  // connections whose handshake completed, either direction
  uint64_t conns_closed = 0;  // of those, the ones that have closed since
  uint64_t relay_send_bytes = 0;  // datagram bytes handed to relays
  uint64_t relay_recv_bytes = 0;  // datagram bytes that came through relays
  uint64_t relay_home_changes = 0;
  uint64_t conns_relay = 0;   // open connections whose path is a relay
  uint64_t conns_direct = 0;  // open connections on a direct path (found by probing or dialled)
  uint64_t holepunch_attempts = 0;  // probing windows opened to move a relayed connection
  uint64_t net_reports = 0;   // rounds of probes of our UDP mapping through relays
  uint64_t net_reports_full = 0;  // of those, the ones two relays or more answered
};

class Endpoint {
 public:
  // Binds the socket, starts receiving and starts the relay transport. Errors: kIo (bind
  // failure; "mDNS init failed: ..." when local discovery cannot start), kInternal (TLS
  // set-up), kInvalidArgument (a relay URL that does not parse).
  [[nodiscard]] static Result<Endpoint> bind(EndpointOptions options);

  const EndpointId& id() const;
  const SecretKey& secret_key() const;
  SocketAddr local_addr() const;
  // Addresses peers can dial: the bound address, or each interface's address when bound to
  // the wildcard address.
  std::vector<SocketAddr> direct_addresses() const;
  // The home relay's URL while connected to it.
  std::optional<std::string> home_relay() const;
  // Completes once connected to the home relay with the address record published; at once
  // without relays. Not time-bounded. Errors: kClosed. Cancellation: total.
  runtime::Task<Status> wait_online();
  // Whether the relay map has any relay.
  bool has_relays() const;
  // Whether a connection's remote address is a relay route rather than a direct address.
  static bool is_relay_path(const SocketAddr& path);

  // Remembers addresses for `id` in the in-memory lookup, and the relay it is reached through.
  void add_node_addr(const EndpointId& id, const std::vector<SocketAddr>& addresses,
                     const std::optional<std::string>& relay_url = std::nullopt);
  // What the lookup knows about `id`.
  std::vector<SocketAddr> lookup(const EndpointId& id) const;

  // Dials `id` with `alpn`. Addresses come from, in order: `hints` and `relay_hint`, what the
  // in-memory lookup knows, local discovery (when on), then a lookup on every relay of the map. A direct address is tried
  // first; the relay route follows after a short head start, and the first handshake wins.
  // Errors: kClosed (endpoint closed), kInvalidArgument (no address known), the handshake's
  // failure (identity mismatch, ALPN refused, time-out) or a hook's rejection.
  // Cancellation: total (a half-made connection is abandoned).
  runtime::Task<Result<Connection>> connect(EndpointId id, std::vector<SocketAddr> hints,
                                            std::vector<uint8_t> alpn,
                                            std::optional<std::string> relay_hint = std::nullopt);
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
