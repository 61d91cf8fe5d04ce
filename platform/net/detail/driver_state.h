// Driver side. In this folder "core" is the sans-IO QUIC state machine (connection_core.h and
// its sources) and "driver" is what runs it: sockets, timers, the real clock and waiting tasks.
// This header holds the driver's shared state behind Endpoint, Connection and the stream
// handles: one EndpointDriver per endpoint and one ConnectionDriver around each connection's
// core. Net-private.
//
// Locking: one mutex per endpoint (`EndpointDriver::mu`) guards the endpoint's connection table
// and every connection and stream of it, including every core call (the QUIC library and the
// TLS session are not thread-safe). Core events arrive inside those calls with `mu` held; the
// driver only records them and wakes waiters (which resume elsewhere, never inline).
#pragma once

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/net/close_cause.h"
#include "platform/net/detail/connection_core.h"
#include "platform/net/detail/connection_events.h"
#include "platform/net/detail/net_report.h"
#include "platform/net/detail/packet_header.h"
#include "platform/net/detail/path_upgrade.h"
#include "platform/net/detail/relay_routes.h"
#include "platform/net/detail/stream_state.h"
#include "platform/net/detail/timestamp.h"
#include "platform/net/detail/udp_payload.h"
#include "platform/net/detail/wait_list.h"
#include "platform/net/endpoint.h"
#include "platform/net/discovery/local_discovery.h"
#include "platform/net/relay/relay_transport.h"
#include "platform/net/tls_credentials.h"

namespace vorel::net::detail {

struct EndpointDriver;
struct ConnectionDriver;

// A socket a relayed connection opens beside the endpoint's own for one probing window, to
// hold many mappings of its NAT at once (path_upgrade.h); one of them may carry the direct path.
struct SpareSocket {
  explicit SpareSocket(asio::any_io_executor strand) : socket(std::move(strand)) {}
  asio::ip::udp::socket socket;  // only on the endpoint's strand: async_wait and close
  int fd = -1;
  uint16_t index = 0;  // as PathUpgrade numbers it
  // Guarded by the endpoint's mu. Once closed, nothing is sent on `fd` any more.
  ConnectionDriver* owner = nullptr;
  bool closed = false;
};

// The steady clock as the cores see it.
Timestamp now_ts();

// A stream with the tasks waiting on either half.
struct WaitableStream final : StreamState {
  WaitList send_waiters;
  WaitList recv_waiters;
};

inline WaitableStream& waitable(StreamState& stream) {
  return static_cast<WaitableStream&>(stream);
}
inline std::shared_ptr<WaitableStream> waitable(const std::shared_ptr<StreamState>& stream) {
  return std::static_pointer_cast<WaitableStream>(stream);
}

// Drives one connection's core: feeds it datagrams, writes into the endpoint's transmit batch,
// keeps a timer at the core's deadline, and wakes the tasks waiting on it.
struct ConnectionDriver final : std::enable_shared_from_this<ConnectionDriver>, ConnectionEvents {
  ConnectionDriver(std::shared_ptr<EndpointDriver> endpoint, bool server);
  ~ConnectionDriver() override;

  // Constant after construction.
  std::shared_ptr<EndpointDriver> endpoint;
  const bool server;

  // Guarded by endpoint->mu. Set by init_*, then never replaced while the state lives.
  std::unique_ptr<ConnectionCore> core;
  bool published = false;           // handed to accept() or connect()
  bool counted_open = false;        // in counters.conns_opened
  bool counted_closed = false;      // in counters.conns_closed
  std::vector<std::string> cids;    // connection IDs routed to this connection
  Timestamp armed_expiry = kNever;  // deadline of the pending timer wait, kNever if none
  std::optional<asio::steady_timer> timer;
  bool flush_posted = false;
  bool retired = false;              // removed from the endpoint's tables
  std::optional<Error> unreachable;  // why a dial ended before its handshake, when we know
  WaitList state_waiters;            // handshake done or closed
  WaitList streams_waiters;          // stream credit or incoming streams
  WaitList datagram_waiters;
  // A relayed connection's search for a direct path, and its timer (connection_path.cpp).
  std::unique_ptr<PathUpgrade> upgrade;
  std::optional<asio::steady_timer> upgrade_timer;
  Timestamp upgrade_armed = kNever;
  uint64_t counted_attempts = 0;  // of upgrade->attempts(), in counters.holepunch_attempts
  // The search's spare sockets: spares[i - 1] is its socket i (null: closed, or never opened).
  std::vector<std::shared_ptr<SpareSocket>> spares;
  uint64_t spares_window = 0;  // the attempt whose spares were opened

  // --- with endpoint->mu held ---
  Status init_client(const SocketAddr& remote, const EndpointId& expected,
                     const std::vector<uint8_t>& alpn);
  Status init_server(const SocketAddr& remote, std::span<const uint8_t> initial,
                     const std::optional<ValidatedAddress>& validated);
  // Feeds one received datagram.
  void handle_packet(std::span<const uint8_t> datagram);
  // Writes what the core has to send and re-arms the timer.
  void flush();
  // After a receive batch: flushes, or lets the core put the flush off briefly.
  void after_receive();
  // Closes with an application code (our side): sends CONNECTION_CLOSE once.
  void close_application(uint64_t code, std::span<const uint8_t> reason, CloseKind kind);
  bool is_closed() const { return core->is_closed(); }
  // Where this connection's packets go: the direct path a relayed connection found, else the
  // core's remote address; and the socket they leave from.
  const SocketAddr& send_address() const;
  int send_fd() const;
  // Closes the spare sockets of the path search (before the connection is retired, say).
  void close_spares();
  // A relayed connection starts looking for a direct path (once its handshake is done).
  void start_upgrade();
  // A path message carrying this connection's tag, from `from` (empty: through its relay),
  // that arrived on `spare` (null: on the endpoint's socket, or through the relay).
  void receive_path_message(std::span<const uint8_t> datagram,
                            const std::optional<SocketAddr>& from, const SpareSocket* spare);
  // Our advertised addresses changed: a relayed connection tells its peer and probes again.
  void candidates_changed();
  Error closed_error() const { return core->closed_error(); }
  void wake_everyone();

  // --- core events, with endpoint->mu held ---
  std::shared_ptr<StreamState> make_stream() override;
  void cid_added(std::string_view cid) override;
  void cid_retired(std::string_view cid) override;
  void handshake_completed() override;
  void send_side_changed(StreamState& stream) override;
  void receive_side_changed(StreamState& stream) override;
  void streams_changed() override;
  void datagram_arrived() override;
  void closed() override;
  void gone() override;

 private:
  ConnectionSetup setup_for(const SocketAddr& remote) const;
  void flush(Timestamp now);
  void handle_timer();
  void arm_timer(Timestamp now);
  // Arms `waiting` for `due` unless a wait no later is pending (`armed` holds its time); the
  // wait runs `handler` with the endpoint mutex held.
  void arm_wait(asio::steady_timer& waiting, Timestamp& armed, Timestamp due,
                void (ConnectionDriver::*handler)());
  void retire();
  void post_flush();
  // Sends what the path search produced and re-arms its timer.
  void run_upgrade(std::vector<PathUpgrade::Send>& sends, const std::optional<SocketAddr>& before);
  // Opens the spare sockets a new window wants and closes those no longer of use.
  void sync_spares();
  // The socket a path search's datagram leaves from (as in PathUpgrade::Send); -1 when closed.
  int upgrade_fd(uint16_t socket) const;
  void handle_upgrade_timer();
};

struct EndpointDriver : std::enable_shared_from_this<EndpointDriver> {
  EndpointDriver(asio::any_io_executor strand, asio::ip::udp::socket socket);

  // Constant after construction.
  Identity identity;
  std::shared_ptr<TlsCredentials> credentials;
  std::vector<std::vector<uint8_t>> alpns;
  TransportConfig transport;
  std::vector<std::shared_ptr<EndpointHook>> hooks;
  SocketAddr local;
  ResetSecret reset_secret{};
  TokenSecret token_secret{};    // seals the Retry tokens that prove a client's address
  asio::any_io_executor strand;  // the receive loop and socket close run here
  int fd = -1;
  bool ip_transport = true;  // false: nothing is sent to or taken from direct addresses
  bool dual_stack = false;   // one IPv6 socket for both families; IPv4 peers kept as IPv4
  // Set once at bind, before anything can reach it; stopped when the endpoint closes.
  std::shared_ptr<RelayTransport> relays;
  std::shared_ptr<discovery::LocalDiscovery> discovery;  // set at bind when on

  // Only on `strand`: async_wait and close (sends use `fd` under mu, checking socket_closed).
  asio::ip::udp::socket socket;

  mutable std::mutex mu;
  // Guarded by mu.
  bool closed = false;
  bool socket_closed = false;
  bool recv_loop_done = false;
  std::unordered_map<std::string, std::shared_ptr<ConnectionDriver>> by_cid;
  std::vector<std::shared_ptr<ConnectionDriver>> live;  // every connection not yet retired
  std::deque<std::shared_ptr<ConnectionDriver>> incoming;
  std::map<EndpointId, std::vector<SocketAddr>> address_book;
  std::optional<NetReportRound> report_round;  // the net report under way, if any
  std::vector<SocketAddr> host_addresses;  // this host's, unmapped, at port 0 (is_this_host)
  Timestamp host_addresses_read = kNever;
  std::vector<SocketAddr> mapped_addresses;    // our public mapping, when it is the same for all
  std::optional<SocketAddr> varying_mapping;   // our public IP, port 0, when the mapping varies
  size_t spares_open = 0;                      // connections' spare sockets, all together
  bool first_report_pending = false;           // until the first net report round ends
  std::optional<SocketAddr> port_mapped;       // what the gateway mapped our port to, if asked
  RelayRoutes routes;
  // Relayed connections looking for a direct path, by the tag their path messages carry.
  std::map<PathTag, std::weak_ptr<ConnectionDriver>> by_path_tag;
  SocketCounters counters;
  WaitList accept_waiters;
  WaitList closed_waiters;
  // Transmit batch, flushed with one sendmmsg: kTxBatch slots of tx_slot_size bytes.
  std::unique_ptr<uint8_t[]> tx_storage;
  size_t tx_slot_size = 0;
  std::vector<SocketAddr> tx_dest;
  std::vector<size_t> tx_len;
  std::vector<int> tx_fd;  // the socket each slot leaves from
  size_t tx_count = 0;
  bool gso_enabled = true;  // cleared when the kernel refuses a segmented send
  Timestamp last_shed_log = kNever;

  // Whether our socket can send to `addr`'s family.
  bool reaches(const SocketAddr& addr) const { return dual_stack || addr.is_v6() == local.is_v6(); }

  // --- with mu held ---
  uint8_t* tx_slot();  // buffer for the next packet; send_batch() first when full
  uint8_t* tx_buffer(size_t i) { return tx_storage.get() + i * tx_slot_size; }
  // Makes every transmit slot hold packets of up to `max_payload` bytes.
  void size_tx_slots(size_t max_payload);
  // Takes the next slot's packet, to `dest` from our socket `via_fd` (the endpoint's own by
  // default).
  void commit_tx(size_t length, const SocketAddr& dest) { commit_tx(length, dest, fd); }
  void commit_tx(size_t length, const SocketAddr& dest, int via_fd);
  void send_batch();
  void send_raw(std::span<const uint8_t> packet, const SocketAddr& dest);
  // Sends `packet` at once from `via_fd` with an IP hop limit of `hops` (what was batched goes
  // first).
  void send_limited(std::span<const uint8_t> packet, const SocketAddr& dest, uint8_t hops,
                    int via_fd);
  // Feeds a received datagram to its connection (collected in `touched` for one flush each),
  // accepts a new connection, or answers an unknown one with a stateless reset. `relayed`
  // datagrams are counted by the relay transport instead of the socket; `spare`: the spare
  // socket it arrived on.
  void route(const uint8_t* data, size_t length, const SocketAddr& from,
             std::vector<std::shared_ptr<ConnectionDriver>>& touched, bool relayed = false,
             const SpareSocket* spare = nullptr);
  // Opens a spare socket for `owner`, bound as ours is; null at the endpoint's limit of them,
  // or when the system refuses one.
  std::shared_ptr<SpareSocket> open_spare(ConnectionDriver* owner, uint16_t index);
  void close_spare(const std::shared_ptr<SpareSocket>& spare);
  // Our own addresses as a path search offers them (path_candidates), with our public IP when
  // our mapping varies by destination and no port mapping stands in for it.
  PathUpgrade::OwnAddresses path_addresses() const;
  // The route address of `peer` reached through `relay_url` (empty: home), made when new.
  std::optional<SocketAddr> relay_route(const EndpointId& peer, const std::string& relay_url);
  // Addresses peers can dial unasked: none on relays only; the bound address, or each
  // interface's address when bound to the wildcard address; then the port our gateway mapped.
  std::vector<SocketAddr> advertised_addresses() const;
  // Whether `addr` is an address of this host (loopback or an interface's), where packets
  // never leave the host. The interfaces are read again at most once a second.
  bool is_this_host(const SocketAddr& addr);
  // What a relayed connection offers its peer to probe: the advertised addresses and our
  // public mapping as the relays saw it. That mapping stays out of the record: behind a NAT
  // that filters, a dial to it lets nothing in, and leaves a conntrack entry on our router
  // that makes it map our own probes to that peer to another port, which defeats the probing.
  // Mapped addresses come first, then the interfaces', link-local and loopback ones last.
  std::vector<SocketAddr> path_candidates() const;
  // Datagrams that came through a relay (takes mu).
  void receive_relayed(const std::string& relay_url, std::vector<RelayPacket>& batch);
  // The relay says `peer` is not on it: our dials still handshaking with it there end now
  // (takes mu).
  void relay_peer_gone(const std::string& relay_url, const EndpointId& peer);
  void accept_initial(const uint8_t* data, size_t length, const SocketAddr& from,
                      std::vector<std::shared_ptr<ConnectionDriver>>& touched);
  void send_stateless_reset(std::span<const uint8_t> provoking, const SocketAddr& to);
  // Logs that handshakes are being shed, at most once a second.
  void shed_handshakes(Timestamp now, size_t pending, const std::string& action);
  void publish_incoming(const std::shared_ptr<ConnectionDriver>& conn);
  void learn_address(const EndpointId& id, const SocketAddr& addr);
  void forget(ConnectionDriver* conn);
  void close_locked();
};

// The shared handles: their destructors implement "dropping the last holder closes".
struct EndpointRef {
  std::shared_ptr<EndpointDriver> state;
  ~EndpointRef();
};

struct ConnRef {
  std::shared_ptr<EndpointRef> endpoint;
  std::shared_ptr<ConnectionDriver> state;
  ~ConnRef();
};

struct SendRef {
  std::shared_ptr<ConnRef> conn;
  std::shared_ptr<WaitableStream> stream;
  ~SendRef();
};

struct RecvRef {
  std::shared_ptr<ConnRef> conn;
  std::shared_ptr<WaitableStream> stream;
  ~RecvRef();
};

Error closed_stream();

// What the endpoint advertises now (its mutex taken); nullopt once it is gone or closed.
std::optional<std::vector<SocketAddr>> advertised_now(const std::weak_ptr<EndpointDriver>& weak);

// A handle observing `state` without keeping the connection open.
WeakConnection weak_connection(const std::shared_ptr<ConnectionDriver>& state);

// Walks the endpoint's after-handshake hooks for `conn` (`incoming`: accepted, not dialled).
// The first hook that refuses closes the connection with its code and reason; the reason is
// returned then, nullopt when every hook accepted.
runtime::Task<std::optional<std::string>> run_after_handshake_hooks(
    std::shared_ptr<EndpointDriver> self, std::shared_ptr<ConnectionDriver> conn, bool incoming);

}  // namespace vorel::net::detail
