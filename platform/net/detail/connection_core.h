// A QUIC connection as a state machine without I/O: datagrams in, datagrams out, and the time
// at which it next wants attention. The owner has the sockets, the timers and the clock, and
// passes the current time into every call that may use it; nothing here reads a clock, so the
// same core runs behind a UDP socket or against another core in memory.
//
// The owner calls `receive` for each datagram of the connection and `after_receive` once per
// batch, `write` whenever something may have become sendable, and `handle_expiry` once
// `deadline` has passed. Streams, datagrams and the close cause are read and changed through
// the other members; changes someone may wait for are reported through `ConnectionEvents`.
// Thread safety: none; the owner serialises every call.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/net/close_cause.h"
#include "platform/net/detail/address_validation.h"
#include "platform/net/detail/packet_header.h"
#include "platform/net/detail/stream_state.h"
#include "platform/net/detail/timestamp.h"
#include "platform/net/identity.h"
#include "platform/net/path_stats.h"
#include "platform/net/socket_addr.h"
#include "platform/net/transport_config.h"

namespace vorel::net::detail {

class ConnectionEvents;
class DatagramSink;
class TlsCredentials;
struct CoreState;

// What the connections of an endpoint share, plus this connection's path.
struct ConnectionSetup {
  std::shared_ptr<TlsCredentials> credentials;
  TransportConfig transport;
  ResetSecret reset_secret{};  // derives the stateless reset tokens of the IDs we hand out
  SocketAddr local, remote;
};

enum class ConnectionPhase { kHandshaking, kEstablished, kClosing, kDraining, kGone };

class ConnectionCore {
 public:
  // A connection dialling the endpoint `expected` with `alpn`. Its first flight goes out with
  // the first `write`.
  [[nodiscard]] static Result<std::unique_ptr<ConnectionCore>> dial(ConnectionSetup setup,
                                                                    const EndpointId& expected,
                                                                    std::vector<uint8_t> alpn,
                                                                    ConnectionEvents& events,
                                                                    Timestamp now);
  // A connection accepting the client's first datagram `initial` (see is_acceptable_initial),
  // offering `alpns`; `validated` when the Initial carried a valid Retry token. The datagram
  // itself is not read yet: `receive` it next.
  [[nodiscard]] static Result<std::unique_ptr<ConnectionCore>> accept(
      ConnectionSetup setup, std::vector<std::vector<uint8_t>> alpns,
      std::span<const uint8_t> initial, const std::optional<ValidatedAddress>& validated,
      ConnectionEvents& events, Timestamp now);
  ~ConnectionCore();
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;

  // --- the datagram path ---
  void receive(std::span<const uint8_t> datagram, Timestamp now);
  // Once a batch of received datagrams is in: true when a `write` should follow now. A lone
  // packet that leaves nothing of ours to send puts the write off instead (see `deadline`).
  bool after_receive(Timestamp now);
  // Writes up to one burst of datagrams into `sink`; true when the burst was full and more
  // may be waiting (the owner lets others run, then writes again).
  bool write(DatagramSink& sink, Timestamp now);
  // When `handle_expiry` wants calling: a loss, acknowledgement or idle timer, a write put off,
  // or the end of lingering after a close; kNever when nothing is pending. The owner arms its
  // timer at this time and calls `handle_expiry` when it fires; asked again then, the core may
  // name a later time, since once the handshake is done no deadline comes sooner than a
  // millisecond after `now`.
  Timestamp deadline(Timestamp now) const;
  // Runs what fell due by `now`; true when a `write` should follow.
  bool handle_expiry(Timestamp now);

  // --- life ---
  // Closes with an application `code` and `reason` (our side, described as `kind`); the
  // CONNECTION_CLOSE goes out with the next `write`. Idempotent.
  void close(uint64_t code, std::span<const uint8_t> reason, CloseKind kind, Timestamp now);
  // Sends a PING whenever the connection was quiet for `interval` (at most half the agreed idle
  // time-out), so that a peer that went away is noticed by the idle time-out while a live one
  // never is. Call it once the handshake is done.
  void set_keep_alive(Duration interval);
  ConnectionPhase phase() const;
  bool is_closed() const;
  bool handshake_completed() const;
  const std::optional<CloseCause>& cause() const;
  Error closed_error() const;
  const EndpointId& remote_id() const;
  const std::vector<uint8_t>& alpn() const;
  const SocketAddr& remote() const;
  const TransportConfig& transport() const;
  PathStats stats() const;
  // 32 bytes both ends derive from the TLS session under `label` (an RFC 8446 exporter), once
  // the handshake is done; nullopt before, or when the library refuses.
  std::optional<std::array<uint8_t, 32>> export_secret(std::string_view label) const;

  // --- streams ---
  // Opens a stream of ours; nullptr while the peer's limit on concurrent streams is reached.
  Result<std::shared_ptr<StreamState>> open_stream(bool bidi);
  uint64_t streams_left(bool bidi) const;
  // The next stream the peer opened, or nullptr.
  std::shared_ptr<StreamState> take_incoming(bool bidi);
  bool has_incoming(bool bidi) const;
  // The most bytes a send half buffers (unacknowledged) before writers wait.
  uint64_t send_buffer_limit() const;
  void reset_stream(StreamState& stream, uint64_t code);
  // Asks the peer to stop sending; unread bytes are dropped and their credit given back.
  void stop_receiving(StreamState& stream, uint64_t code);
  // A receive half nobody will read again: asks the peer to stop sending (code 0) unless the
  // half already ended, and gives back the credit of unread bytes. True when a `write` should
  // follow.
  bool release_receiving(StreamState& stream);
  // The application read `bytes` of `stream`: their credit goes back to the peer. True when a
  // `write` should follow now to announce it.
  bool consume(StreamState& stream, size_t bytes);
  // Every stream the core still knows, and those the peer opened and nobody took yet.
  void for_each_stream(const std::function<void(StreamState&)>& visit);

  // --- datagrams ---
  // The largest datagram the peer and the path accept now; nullopt when unsupported.
  std::optional<size_t> max_datagram_size() const;
  size_t datagram_send_space() const;
  // Queues an unreliable datagram for the next `write`; the oldest queued ones give way when
  // the send buffer is full.
  Status queue_datagram(std::span<const uint8_t> data);
  std::optional<std::vector<uint8_t>> take_datagram();
  bool has_datagram() const;

 private:
  explicit ConnectionCore(std::unique_ptr<CoreState> state);
  std::unique_ptr<CoreState> state_;
};

}  // namespace vorel::net::detail
