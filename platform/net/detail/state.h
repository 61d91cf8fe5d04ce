// The shared state behind Endpoint, Connection and the stream handles. Net-private.
//
// Locking: one mutex per endpoint (`EndpointState::mu`) guards the endpoint's connection table
// and every connection and stream of it, including every ngtcp2 call (ngtcp2_conn and the TLS
// session are not thread-safe). ngtcp2 callbacks run inside those calls with `mu` held; they
// only record data and wake waiters (which resume elsewhere, never inline).
#pragma once

#include <ngtcp2/ngtcp2.h>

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
#include "platform/net/detail/receive_buffer.h"
#include "platform/net/detail/wait_list.h"
#include "platform/net/endpoint.h"
#include "platform/net/tls_session.h"

namespace vorel::net::detail {

struct EndpointState;

constexpr size_t kCidLength = 16;
constexpr size_t kMaxUdpPayload = 1452;
// The largest UDP payload the connections of an endpoint with `config` send: what path MTU
// discovery may reach, or a configured initial size above the usual 1200 bytes.
inline size_t max_tx_payload(const TransportConfig& config) {
  constexpr size_t kLargestUdpPayload = 65507;  // IPv4's limit, the lower of the two
  if (config.initial_mtu <= NGTCP2_MAX_UDP_PAYLOAD_SIZE) return kMaxUdpPayload;
  return std::min<size_t>(config.initial_mtu, kLargestUdpPayload);
}
constexpr size_t kSendChunk = 64 * 1024;

ngtcp2_tstamp now_ts();

struct StreamState {
  int64_t id = -1;
  bool bidi = true;
  bool local = true;  // opened by this side

  // Send half. Bytes stay at stable addresses until acknowledged (ngtcp2 does not copy).
  bool has_send = true;
  std::deque<std::vector<uint8_t>> chunks;
  uint64_t chunks_base = 0;   // stream offset of chunks.front()[0]
  uint64_t written = 0;       // bytes appended by the application
  uint64_t sent = 0;          // bytes handed to ngtcp2
  uint64_t acked = 0;         // contiguous prefix acknowledged by the peer
  bool fin_queued = false;
  bool fin_sent = false;
  bool send_reset = false;    // reset by us
  bool send_done = false;     // closed in ngtcp2 (all acknowledged, or reset)
  bool blocked = false;       // flow control: skip until extended
  std::optional<uint64_t> stop_code;  // the peer asked us to stop, with this code
  // The peer asked us to stop. ngtcp2 0.12 reports a STOP_SENDING only as a refused write
  // (its code arrives when the stream closes), so this can be known before `stop_code`.
  bool peer_stopped = false;
  int32_t priority = 0;
  WaitList send_waiters;

  // Receive half. Buffered bytes are bounded by the window we advertise.
  bool has_recv = true;
  ReceiveBuffer received;
  bool fin_received = false;
  std::optional<uint64_t> reset_code;  // the peer reset the stream
  bool recv_stopped = false;           // we asked the peer to stop
  WaitList recv_waiters;

  bool closed = false;  // ngtcp2 forgot the stream
  uint64_t lost_packets = 0;
  uint64_t consumed_unflushed = 0;  // bytes read since a read last flushed (see consume)

  bool has_unsent() const {
    return !peer_stopped && (sent < written || (fin_queued && !fin_sent));
  }
  bool recv_at_end() const { return received.empty() && fin_received; }
};

struct ConnState : std::enable_shared_from_this<ConnState> {
  enum class Phase { kHandshaking, kEstablished, kClosing, kDraining, kGone };

  ConnState(std::shared_ptr<EndpointState> endpoint, bool server);
  ~ConnState();

  // Constant after construction.
  std::shared_ptr<EndpointState> endpoint;
  const bool server;

  // Guarded by endpoint->mu.
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  SessionLink link{};
  PeerVerification verification;
  ngtcp2_path_storage path_storage{};
  SocketAddr remote;
  Phase phase = Phase::kHandshaking;
  std::optional<CloseCause> cause;
  bool got_stateless_reset = false;
  bool published = false;  // handed to accept() or connect()
  bool handshake_completed = false;  // stays set when the connection closes afterwards
  bool counted_open = false;    // in counters.conns_opened
  bool counted_closed = false;  // in counters.conns_closed
  EndpointId remote_id{};
  std::vector<uint8_t> alpn;
  std::vector<std::string> cids;  // source CIDs routed to this connection
  std::map<int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> incoming_bidi, incoming_uni;
  std::deque<std::vector<uint8_t>> datagrams_in;
  size_t datagrams_in_bytes = 0;
  std::deque<std::vector<uint8_t>> datagrams_out;
  size_t datagrams_out_bytes = 0;
  uint64_t datagram_seq = 0;
  uint64_t udp_tx = 0, udp_rx = 0;
  uint64_t consumed_unflushed = 0;  // bytes read on all streams since a read last flushed
  uint64_t lost_packets_closed = 0;  // losses of streams already forgotten
  uint64_t congestion_events = 0;
  ngtcp2_tstamp last_recovery_start = 0;
  ngtcp2_tstamp armed_expiry = UINT64_MAX;  // deadline of the pending timer wait, MAX if none
  ngtcp2_tstamp flush_due = UINT64_MAX;     // a flush put off by after_receive, MAX if none
  size_t received_in_batch = 0;             // packets of the current receive batch
  std::optional<asio::steady_timer> timer;
  bool flush_posted = false;
  bool retired = false;  // removed from the endpoint's tables
  WaitList state_waiters;     // handshake done or closed
  WaitList streams_waiters;   // stream credit or incoming streams
  WaitList datagram_waiters;

  // --- with endpoint->mu held ---
  Status init_client(const SocketAddr& local, const SocketAddr& remote_addr,
                     const EndpointId& expected, const std::vector<uint8_t>& alpn);
  Status init_server(const SocketAddr& local, const SocketAddr& remote_addr,
                     const ngtcp2_pkt_hd& header);
  // Feeds one received packet.
  void handle_packet(const uint8_t* data, size_t length);
  void handle_timer();
  // Writes what ngtcp2 has to send and re-arms the timer.
  void flush();
  // After a receive batch: flushes, or puts the flush off briefly (see the definition).
  void after_receive();
  // Closes with an application code (our side): sends CONNECTION_CLOSE once.
  void close_application(uint64_t code, std::span<const uint8_t> reason, CloseKind kind);
  // A fatal ngtcp2 error code from reading or writing.
  void fail_with(int liberr);
  // Writes and sends one CONNECTION_CLOSE packet; returns ngtcp2's result (bytes or error).
  ngtcp2_ssize send_connection_close(const ngtcp2_connection_close_error& error);
  bool is_closed() const { return phase >= Phase::kClosing; }
  Error closed_error() const;
  void wake_everyone();
  std::shared_ptr<StreamState> add_stream(int64_t id, bool local);
  void consume(StreamState& stream, size_t bytes);
  PathStats stats();

 private:
  void enter_terminal(Phase phase, CloseCause why, bool retire_now);
  void arm_timer();
  void retire();
  // Writes up to `max_packets` packets, counted in `packets`; false when the connection failed.
  bool write_streams(ngtcp2_tstamp ts, size_t max_packets, size_t& packets);
  void post_flush();
  void cause_from_peer_close();
};

struct EndpointState : std::enable_shared_from_this<EndpointState> {
  EndpointState(asio::any_io_executor strand, asio::ip::udp::socket socket);

  // Constant after construction.
  Identity identity;
  std::shared_ptr<TlsCredentials> credentials;
  std::vector<std::vector<uint8_t>> alpns;
  TransportConfig transport;
  std::vector<std::shared_ptr<EndpointHook>> hooks;
  SocketAddr local;
  uint8_t reset_secret[32];
  asio::any_io_executor strand;  // the receive loop and socket close run here
  int fd = -1;

  // Only on `strand`: async_wait and close (sends use `fd` under mu, checking socket_closed).
  asio::ip::udp::socket socket;

  mutable std::mutex mu;
  // Guarded by mu.
  bool closed = false;
  bool socket_closed = false;
  bool recv_loop_done = false;
  std::unordered_map<std::string, std::shared_ptr<ConnState>> by_cid;
  std::vector<std::shared_ptr<ConnState>> live;  // every connection not yet retired
  std::deque<std::shared_ptr<ConnState>> incoming;
  std::map<EndpointId, std::vector<SocketAddr>> address_book;
  SocketCounters counters;
  WaitList accept_waiters;
  WaitList closed_waiters;
  // Transmit batch, flushed with one sendmmsg: kTxBatch slots of tx_slot_size bytes.
  std::vector<uint8_t> tx_storage;
  size_t tx_slot_size = 0;
  std::vector<SocketAddr> tx_dest;
  std::vector<size_t> tx_len;
  size_t tx_count = 0;
  bool gso_enabled = true;  // cleared when the kernel refuses a segmented send

  // --- with mu held ---
  uint8_t* tx_slot();  // buffer for the next packet; send_batch() first when full
  uint8_t* tx_buffer(size_t i) { return tx_storage.data() + i * tx_slot_size; }
  // Makes every transmit slot hold packets of up to `max_payload` bytes.
  void size_tx_slots(size_t max_payload);
  void commit_tx(size_t length, const SocketAddr& dest);
  void send_batch();
  void send_raw(std::span<const uint8_t> packet, const SocketAddr& dest);
  // Feeds a received datagram to its connection (collected in `touched` for one flush each),
  // accepts a new connection, or answers an unknown one with a stateless reset.
  void route(const uint8_t* data, size_t length, const SocketAddr& from,
             std::vector<std::shared_ptr<ConnState>>& touched);
  void accept_initial(const uint8_t* data, size_t length, const SocketAddr& from,
                      std::vector<std::shared_ptr<ConnState>>& touched);
  void send_stateless_reset(const ngtcp2_version_cid& vc, size_t length, const SocketAddr& to);
  void publish_incoming(const std::shared_ptr<ConnState>& conn);
  void learn_address(const EndpointId& id, const SocketAddr& addr);
  void forget(ConnState* conn);
  void close_locked();
};

// The shared handles: their destructors implement "dropping the last holder closes".
struct EndpointRef {
  std::shared_ptr<EndpointState> state;
  ~EndpointRef();
};

struct ConnRef {
  std::shared_ptr<EndpointRef> endpoint;
  std::shared_ptr<ConnState> state;
  ~ConnRef();
};

struct SendRef {
  std::shared_ptr<ConnRef> conn;
  std::shared_ptr<StreamState> stream;
  ~SendRef();
};

struct RecvRef {
  std::shared_ptr<ConnRef> conn;
  std::shared_ptr<StreamState> stream;
  ~RecvRef();
};

Error closed_stream();

// A handle observing `state` without keeping the connection open.
WeakConnection weak_connection(const std::shared_ptr<ConnState>& state);

}  // namespace vorel::net::detail
