// The relay server as a state machine without I/O: connections that finished their HTTP upgrade
// come in as events with their bytes, and out come the frames each one is to be written, the
// connections to close, and the time the core next wants attention. No socket, no clock: the
// driver passes the time into every input. Randomness (challenges, ping payloads) comes from
// the configured source.
//
// The driver's duties, for each connection it opened with handle_open:
//   - feed every byte it reads to handle_bytes, and handle_closed once the stream ended;
//   - run one writer that takes poll_writes(), writes all of it, calls handle_written, and
//     waits for a WakeWriter output when poll_writes() gave nothing;
//   - after every input, drain poll_output(): WakeWriter wakes that connection's writer,
//     CloseConnection closes its stream at once (the core has already forgotten it);
//   - call handle_timeout once next_timeout() has passed.
//
// Policies at every bound (the counters name each event):
//   - max_clients connections open: handle_open refuses more;
//   - a datagram that does not fit its receiver's queue (client_queue_bytes) or the relay's
//     (total_queue_bytes) is dropped; a slow reader loses datagrams, never memory;
//   - a reply (Pong, PublishResult, LookupResult) that does not fit control_queue_bytes closes
//     the client, which is not reading; a PeerGone that does not fit is dropped;
//   - bytes a client sends beyond its token bucket: datagrams are dropped, a Publish is refused,
//     a Lookup is dropped;
//   - an oversized, malformed or unexpected frame closes the client;
//   - no ClientAuth within handshake_timeout, or no Pong within pong_timeout of the ping the
//     relay sends after idle_ping_after of silence, closes the client;
//   - a closing client gets a Closing frame, then is closed once that is written or after
//     close_linger, whichever is first.
//
// Not thread-safe; the driver serializes every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/base/error.h"
#include "platform/relay/frame.h"
#include "relay/record_store.h"

namespace vorel::relay {

// The driver's name for one upgraded connection; never reused while the process runs.
using ConnectionId = uint64_t;
using Instant = std::chrono::steady_clock::time_point;

// The current time on both clocks: `monotonic` for every time-out, `unix_us` (microseconds since
// the Unix epoch) for record expiry.
struct Time {
  Instant monotonic;
  uint64_t unix_us = 0;
};

struct ServerConfig {
  uint16_t udp_probe_port = 0;  // announced in ServerReady; 0: none
  size_t max_clients = 4096;
  size_t client_queue_bytes = 512 * 1024;    // datagrams queued for one client
  size_t control_queue_bytes = 64 * 1024;    // other frames queued for one client
  size_t total_queue_bytes = 256 << 20;      // datagrams queued for all clients together
  uint64_t rate_limit_bytes_per_sec = 64ull << 20;  // what one client sends up; 0: no limit
  // 0: one second at the rate. Never below one frame of the largest size.
  uint64_t rate_limit_burst_bytes = 0;
  std::chrono::milliseconds handshake_timeout{10'000};
  std::chrono::milliseconds idle_ping_after{15'000};
  std::chrono::milliseconds pong_timeout{15'000};
  std::chrono::milliseconds close_linger{2'000};
  size_t max_records = 10'000;
  // Fills a buffer with random bytes; empty: the operating system's source.
  std::function<void(std::span<uint8_t>)> random;
};

// Errors (kInvalidArgument) name the setting: zero counts, a client queue that cannot hold one
// datagram frame, a control queue that cannot hold a LookupResult, zero time-outs.
[[nodiscard]] Status validate(const ServerConfig& config);

struct ServerCounters {
  uint64_t connections = 0;        // gauge: upgraded connections open, authenticated or not
  uint64_t clients_connected = 0;  // gauge: authenticated clients
  uint64_t clients_total = 0;      // clients that authenticated since start
  uint64_t connections_refused = 0;  // at max_clients
  uint64_t handshake_failures = 0;   // no proof, a wrong signature, a bad frame before proof
  uint64_t handshake_timeouts = 0;
  uint64_t clients_replaced = 0;     // closed for a newer connection of the same id
  uint64_t malformed_frames = 0;     // closed for an oversized, malformed or unexpected frame
  uint64_t ping_timeouts = 0;        // closed for no Pong
  uint64_t control_queue_overflows = 0;  // closed for not reading their replies
  uint64_t pings_sent = 0;
  uint64_t datagrams_forwarded = 0;
  uint64_t bytes_forwarded = 0;  // datagram bytes, without frame headers and ids
  uint64_t dropped_queue_full = 0;
  uint64_t dropped_relay_queue_full = 0;
  uint64_t dropped_rate_limited = 0;
  uint64_t dropped_no_destination = 0;
  uint64_t peer_gone_dropped = 0;  // PeerGone notices that did not fit their control queue
  uint64_t records = 0;            // gauge: records stored now
  uint64_t records_stored = 0;     // publishes accepted
  uint64_t records_expired = 0;
  uint64_t publishes_refused = 0;  // every refusal, the store being full included
  uint64_t publishes_refused_store_full = 0;
  uint64_t lookups_hits = 0;
  uint64_t lookups_misses = 0;
  uint64_t lookups_rate_limited = 0;
};

// The connection's writer has frames to take.
struct WakeWriter {
  ConnectionId connection;
};
// Close the connection's stream now; the core has forgotten it.
struct CloseConnection {
  ConnectionId connection;
  std::string reason;
};
using ServerOutput = std::variant<WakeWriter, CloseConnection>;

class ServerCore {
 public:
  // REQUIRES: validate(config) succeeded.
  explicit ServerCore(ServerConfig config);
  ~ServerCore();
  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;

  // --- inputs ---
  // A connection finished its HTTP upgrade; `observed_addr` ("ip:port") is its remote address
  // as the relay's socket sees it. Its Challenge is queued at once. Errors: kClosed when
  // max_clients are open (the driver answers 503 with the message); kInvalidArgument for an id
  // already open.
  [[nodiscard]] Status handle_open(ConnectionId connection, std::string observed_addr, Time now);
  // Bytes read from the connection. Unknown or closing connections are ignored.
  void handle_bytes(ConnectionId connection, std::span<const uint8_t> bytes, Time now);
  // The writer finished the frames of the last poll_writes().
  void handle_written(ConnectionId connection, Time now);
  // The connection's stream ended (read end, error, or the driver closed it).
  void handle_closed(ConnectionId connection, Time now);
  // Runs the time-outs due by `now`: handshakes, idle pings, missing Pongs, lingering closes,
  // expired records.
  void handle_timeout(Time now);

  // --- outputs ---
  // Every frame queued for the connection, in order, as separate buffers; they count against
  // its queue until handle_written. Empty when nothing is queued or the connection is unknown.
  std::vector<std::vector<uint8_t>> poll_writes(ConnectionId connection);
  std::optional<ServerOutput> poll_output();
  // When handle_timeout wants calling; nullopt when nothing is pending.
  std::optional<Instant> next_timeout() const;

  // --- getters ---
  const ServerCounters& counters() const { return counters_; }
  const ServerConfig& config() const { return config_; }
  // The authenticated id of an open connection.
  std::optional<PeerId> peer_of(ConnectionId connection) const;
  bool is_open(ConnectionId connection) const;
  // Bytes of datagrams and control frames held for all clients, queued or being written.
  size_t queued_bytes() const { return total_queued_; }

 private:
  struct Client;

  Client* find(ConnectionId connection);
  void handle_frame(Client& client, Frame frame, Time now);
  void handle_auth(Client& client, const Frame& frame, Time now);
  void handle_send_packet(Client& client, const Frame& frame, Time now);
  void handle_publish(Client& client, const Frame& frame, Time now);
  void handle_lookup(Client& client, const Frame& frame, Time now);
  void handle_client_timer(Client& client, Time now);
  // Queues a reply; a client whose control queue is full is closed instead. False then.
  bool push_reply(Client& client, std::vector<uint8_t> frame, Time now);
  void push_data(Client& client, std::vector<uint8_t> frame);
  void wake_if_idle(Client& client, bool was_empty);
  // Sends Closing with `reason` and closes once it is written or close_linger passed.
  void begin_close(Client& client, std::string reason, Time now);
  void forget(ConnectionId connection);
  Instant deadline_of(const Client& client) const;
  void schedule(Client& client);
  void note_time(Time now) { last_time_ = now; }

  const ServerConfig config_;
  ServerCounters counters_;
  std::unordered_map<ConnectionId, std::unique_ptr<Client>> clients_;
  std::map<PeerId, ConnectionId> by_peer_;  // authenticated, not closing
  // One entry per client: a time at or before its next deadline (deadlines that move later are
  // found out when the entry fires, so traffic does not touch this set).
  std::set<std::pair<Instant, ConnectionId>> timers_;
  RecordStore records_;
  std::deque<ServerOutput> outputs_;
  size_t total_queued_ = 0;
  Time last_time_{};
};

}  // namespace vorel::relay
