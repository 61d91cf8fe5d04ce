// Core side (sans-IO): the inside of a ConnectionCore: the ngtcp2 connection and TLS session with
// everything the library's callbacks record. Private to the core's sources (they include the
// library).
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/net/detail/connection_core.h"
#include "platform/net/detail/connection_events.h"
#include "platform/net/detail/datagram_sink.h"
#include "platform/net/tls_session.h"

namespace vorel::net::detail {

struct CoreState {
  CoreState(ConnectionSetup setup, ConnectionEvents& events, bool server);
  ~CoreState();

  const ConnectionSetup setup;
  ConnectionEvents& events;
  const bool server;

  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  SessionLink link{};
  PeerVerification verification;
  ConnectionPhase phase = ConnectionPhase::kHandshaking;
  std::optional<CloseCause> cause;
  bool got_stateless_reset = false;
  bool handshake_completed = false;  // stays set when the connection closes afterwards
  bool handshake_confirmed = false;  // no handshake packet is sent any more
  EndpointId remote_id{};
  std::vector<uint8_t> alpn;
  std::map<int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> incoming_bidi, incoming_uni;
  std::deque<std::vector<uint8_t>> datagrams_in;
  size_t datagrams_in_bytes = 0;
  std::deque<std::vector<uint8_t>> datagrams_out;
  size_t datagrams_out_bytes = 0;
  uint64_t datagram_seq = 0;
  uint64_t udp_tx = 0, udp_rx = 0;
  uint64_t consumed_unflushed = 0;   // bytes read on all streams since a read last flushed
  uint64_t lost_packets_closed = 0;  // losses of streams already forgotten
  uint64_t congestion_events = 0;
  Timestamp last_recovery_start = 0;
  Timestamp flush_due = kNever;       // a write put off by after_receive
  Timestamp retire_at = kNever;       // end of lingering once closing or draining
  size_t received_in_batch = 0;       // packets of the current receive batch
  std::vector<uint8_t> close_packet;  // our CONNECTION_CLOSE, until written out
  Timestamp latest = 0;               // the latest time passed in

  // The library requires time never to go backwards across calls.
  Timestamp clock(Timestamp now) {
    if (now > latest) latest = now;
    return latest;
  }
  bool is_closed() const { return phase >= ConnectionPhase::kClosing; }

  void add_cid(const ngtcp2_cid& cid);
  std::shared_ptr<StreamState> add_stream(int64_t id, bool local);
  void enter_terminal(ConnectionPhase next, CloseCause why, bool retire_now, Timestamp now);
  // A fatal library error code from reading, writing or a timer.
  void fail_with(int liberr, Timestamp now);
  // Prepares our CONNECTION_CLOSE; returns the library's result (bytes or error).
  ngtcp2_ssize prepare_connection_close(const ngtcp2_connection_close_error& error, Timestamp now);
  void cause_from_peer_close(Timestamp now);
  // Writes up to `max_packets` packets, counted in `packets`; false when the connection failed.
  bool write_streams(DatagramSink& sink, Timestamp now, size_t max_packets, size_t& packets);
  // The largest packet to write now. Until the handshake is confirmed packets stay at the usual
  // size: the library pads datagrams with handshake packets to the full room, which on a
  // connection with large packets would be tens of KiB each.
  size_t packet_room() const;
};

// Fills ngtcp2's callback table for a client or server connection.
void install_callbacks(ngtcp2_callbacks& callbacks, bool server);

// Lets the peer open one more stream of `stream`'s kind in place of it (ngtcp2 0.12 does not
// replenish a peer's stream credit by itself).
inline void return_stream_credit(ngtcp2_conn* conn, const StreamState& stream) {
  if (stream.bidi) {
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  } else {
    ngtcp2_conn_extend_max_streams_uni(conn, 1);
  }
}

}  // namespace vorel::net::detail
