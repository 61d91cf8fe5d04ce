// The per-connection state machine around ngtcp2: set-up, packet input, timers, the write loop
// and the terminal states. Every function here runs with the endpoint mutex held.
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>

#include "platform/base/log.h"
#include "platform/net/detail/callbacks.h"
#include "platform/net/detail/state.h"

namespace vorel::net::detail {
namespace {

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnState*>(ref->user_data)->conn;
}

ngtcp2_cid random_cid(size_t length) {
  ngtcp2_cid cid;
  cid.datalen = length;
  randombytes_buf(cid.data, length);
  return cid;
}

void fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params,
                   const TransportConfig& config) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.handshake_timeout = 10 * NGTCP2_SECONDS;
  settings.max_stream_window = std::max<uint64_t>(config.stream_receive_window, 6 * 1024 * 1024);
  settings.max_window = std::max<uint64_t>(config.receive_window, 24 * 1024 * 1024);
  if (config.initial_mtu > NGTCP2_MAX_UDP_PAYLOAD_SIZE) {
    // ngtcp2 starts every path at 1200 bytes and discovers larger sizes itself; a larger start
    // means sending packets of that size from the first one (and discovering no further).
    settings.max_tx_udp_payload_size = max_tx_payload(config);
    settings.no_tx_udp_payload_size_shaping = 1;
  }
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = config.stream_receive_window;
  params.initial_max_stream_data_bidi_remote = config.stream_receive_window;
  params.initial_max_stream_data_uni = config.stream_receive_window;
  params.initial_max_data = config.receive_window;
  params.initial_max_streams_bidi = config.max_concurrent_bidi_streams;
  params.initial_max_streams_uni = config.max_concurrent_uni_streams;
  params.max_idle_timeout = uint64_t(config.max_idle_timeout.count()) * NGTCP2_MILLISECONDS;
  params.max_datagram_frame_size = config.datagram_receive_buffer_size > 0 ? 65535 : 0;
}

ngtcp2_path make_path(const SocketAddr& local, const SocketAddr& remote) {
  ngtcp2_path path{};
  path.local.addr = const_cast<sockaddr*>(local.raw());
  path.local.addrlen = local.length;
  path.remote.addr = const_cast<sockaddr*>(remote.raw());
  path.remote.addrlen = remote.length;
  return path;
}

}  // namespace

ngtcp2_tstamp now_ts() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

Error closed_stream() { return Error::closed("closed stream"); }

ConnState::ConnState(std::shared_ptr<EndpointState> ep, bool is_server)
    : endpoint(std::move(ep)), server(is_server) {
  link.conn_ref.get_conn = get_conn;
  link.conn_ref.user_data = this;
  link.verification = &verification;
  timer.emplace(endpoint->strand);
}

ConnState::~ConnState() {
  if (conn != nullptr) ngtcp2_conn_del(conn);
  if (session != nullptr) gnutls_deinit(session);
}

Status ConnState::init_client(const SocketAddr& local, const SocketAddr& remote_addr,
                              const EndpointId& expected, const std::vector<uint8_t>& want_alpn) {
  remote = remote_addr;
  verification.expected = expected;
  auto made = make_session(false, *endpoint->credentials, {want_alpn}, &link);
  if (!made) return fail(made.error());
  session = *made;
  ngtcp2_callbacks callbacks{};
  install_callbacks(callbacks, false);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params, endpoint->transport);
  ngtcp2_cid dcid = random_cid(18), scid = random_cid(kCidLength);
  ngtcp2_path path = make_path(local, remote);
  int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                                  &settings, &params, nullptr, this);
  if (rv != 0) return fail(Error::internal(std::string("creating connection: ") + ngtcp2_strerror(rv)));
  ngtcp2_conn_set_tls_native_handle(conn, session);
  if (endpoint->transport.keep_alive_interval) {
    ngtcp2_conn_set_keep_alive_timeout(
        conn, uint64_t(endpoint->transport.keep_alive_interval->count()) * NGTCP2_MILLISECONDS);
  }
  std::string key(reinterpret_cast<const char*>(scid.data), scid.datalen);
  endpoint->by_cid[key] = shared_from_this();
  cids.push_back(std::move(key));
  return {};
}

Status ConnState::init_server(const SocketAddr& local, const SocketAddr& remote_addr,
                              const ngtcp2_pkt_hd& header) {
  remote = remote_addr;
  auto made = make_session(true, *endpoint->credentials, endpoint->alpns, &link);
  if (!made) return fail(made.error());
  session = *made;
  ngtcp2_callbacks callbacks{};
  install_callbacks(callbacks, true);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params, endpoint->transport);
  params.original_dcid = header.dcid;
  params.stateless_reset_token_present = 1;
  ngtcp2_cid scid = random_cid(kCidLength);
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token,
                                                   endpoint->reset_secret,
                                                   sizeof endpoint->reset_secret, &scid) != 0) {
    return fail(Error::internal("generating a stateless reset token"));
  }
  ngtcp2_path path = make_path(local, remote);
  int rv = ngtcp2_conn_server_new(&conn, &header.scid, &scid, &path, header.version, &callbacks,
                                  &settings, &params, nullptr, this);
  if (rv != 0) return fail(Error::internal(std::string("accepting connection: ") + ngtcp2_strerror(rv)));
  ngtcp2_conn_set_tls_native_handle(conn, session);
  if (endpoint->transport.keep_alive_interval) {
    ngtcp2_conn_set_keep_alive_timeout(
        conn, uint64_t(endpoint->transport.keep_alive_interval->count()) * NGTCP2_MILLISECONDS);
  }
  // The client keeps using its chosen DCID until it learns ours.
  for (const ngtcp2_cid* cid : std::initializer_list<const ngtcp2_cid*>{&scid, &header.dcid}) {
    std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
    endpoint->by_cid[key] = shared_from_this();
    cids.push_back(std::move(key));
  }
  return {};
}

void ConnState::handle_packet(const uint8_t* data, size_t length) {
  if (phase >= Phase::kDraining || conn == nullptr) return;
  udp_rx += length;
  ++received_in_batch;
  if (phase == Phase::kClosing) return;  // our close is final; the drain timer retires us
  ngtcp2_path path = make_path(endpoint->local, remote);
  ngtcp2_pkt_info info{};
  int rv = ngtcp2_conn_read_pkt(conn, &path, &info, data, length, now_ts());
  if (rv == 0) return;
  if (rv == NGTCP2_ERR_DRAINING) {
    cause_from_peer_close();
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    enter_terminal(Phase::kGone, {CloseKind::kTransportError, 0, {}}, true);
    return;
  }
  if (!ngtcp2_err_is_fatal(rv) && rv != NGTCP2_ERR_CRYPTO && rv != NGTCP2_ERR_CALLBACK_FAILURE) {
    return;  // a packet ngtcp2 chose to discard (garbage, spoofed, duplicate)
  }
  fail_with(rv);
}

void ConnState::cause_from_peer_close() {
  ngtcp2_connection_close_error error;
  ngtcp2_conn_get_connection_close_error(conn, &error);
  CloseCause why;
  why.code = error.error_code;
  if (error.reason != nullptr) why.reason.assign(error.reason, error.reason + error.reasonlen);
  if (got_stateless_reset) {
    why = {CloseKind::kReset, 0, {}};
  } else if (error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    why.kind = CloseKind::kApplicationClosed;
  } else if (error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION) {
    why.kind = CloseKind::kVersionMismatch;
  } else {
    why.kind = CloseKind::kConnectionClosed;
    if (why.reason.empty() && why.code > 0x100 && why.code < 0x200) {
      std::string text = "TLS alert " + std::to_string(why.code - 0x100);
      why.reason.assign(text.begin(), text.end());
    }
  }
  enter_terminal(Phase::kDraining, std::move(why), false);
}

void ConnState::fail_with(int liberr) {
  if (is_closed()) return;
  ngtcp2_connection_close_error error;
  std::string text;
  if (liberr == NGTCP2_ERR_CRYPTO || liberr == NGTCP2_ERR_CALLBACK_FAILURE) {
    uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, alert, nullptr, 0);
    text = !verification.failure.empty()
               ? "handshake failed: " + verification.failure
               : "handshake failed: TLS alert " + std::to_string(alert);
  } else if (liberr == NGTCP2_ERR_IDLE_CLOSE || liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    enter_terminal(Phase::kGone, {CloseKind::kTimedOut, 0, {}}, true);
    return;
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&error, liberr, nullptr, 0);
    text = std::string("transport error: ") + ngtcp2_strerror(liberr);
  }
  send_connection_close(error);
  enter_terminal(Phase::kClosing, {CloseKind::kTransportError, 0, {text.begin(), text.end()}}, false);
}

ngtcp2_ssize ConnState::send_connection_close(const ngtcp2_connection_close_error& error) {
  ngtcp2_path_storage_zero(&path_storage);
  ngtcp2_pkt_info info{};
  uint8_t* slot = endpoint->tx_slot();
  auto n = ngtcp2_conn_write_connection_close(conn, &path_storage.path, &info, slot,
                                              kMaxUdpPayload, &error, now_ts());
  if (n > 0) {
    endpoint->commit_tx(size_t(n), remote);
    udp_tx += size_t(n);
    endpoint->send_batch();
  }
  return n;
}

void ConnState::close_application(uint64_t code, std::span<const uint8_t> reason, CloseKind kind) {
  if (is_closed() || conn == nullptr) return;
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_set_application_error(
      &error, code, const_cast<uint8_t*>(reason.data()), reason.size());
  const auto n = send_connection_close(error);
  enter_terminal(Phase::kClosing, {kind, code, {reason.begin(), reason.end()}}, n <= 0);
}

void ConnState::enter_terminal(Phase next, CloseCause why, bool retire_now) {
  if (!cause) cause = std::move(why);
  phase = std::max(phase, next);
  if (counted_open && !counted_closed) {
    counted_closed = true;
    ++endpoint->counters.conns_closed;
  }
  wake_everyone();
  if (retire_now || conn == nullptr) {
    retire();
    return;
  }
  // Stay reachable for three PTOs so that late packets find the closed connection.
  auto linger = std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn));
  timer->expires_after(std::max(linger, std::chrono::nanoseconds(std::chrono::milliseconds(10))));
  armed_expiry = 0;
  timer->async_wait([weak = weak_from_this()](std::error_code ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    std::lock_guard lock(self->endpoint->mu);
    self->retire();
  });
}

void ConnState::retire() {
  if (retired) return;
  auto self = shared_from_this();  // forget() drops the endpoint's references
  retired = true;
  phase = Phase::kGone;
  timer->cancel();
  endpoint->forget(this);
}

void ConnState::wake_everyone() {
  state_waiters.wake_all();
  streams_waiters.wake_all();
  datagram_waiters.wake_all();
  for (auto& [id, stream] : streams) {
    stream->send_waiters.wake_all();
    stream->recv_waiters.wake_all();
  }
  for (auto* queue : {&incoming_bidi, &incoming_uni}) {
    for (auto& stream : *queue) {
      stream->send_waiters.wake_all();
      stream->recv_waiters.wake_all();
    }
  }
}

Error ConnState::closed_error() const {
  if (cause) return Error::closed(cause->display());
  return Error::closed("closed");
}

namespace {
constexpr ngtcp2_duration kTimerSlack = NGTCP2_MILLISECONDS;
}  // namespace

// A single packet that leaves us nothing of our own to send (a request, a response, a bare
// acknowledgement) is usually answered by the application within the millisecond, and that
// answer carries the acknowledgement ngtcp2 would otherwise send at once in a packet of its own
// (its delay is an eighth of the round trip, microseconds here), waking the peer for nothing.
// So that flush waits up to a millisecond, and so do the credit updates it may hold. Several
// packets at once (a transfer, whose sender needs acknowledgements promptly), data of ours
// waiting, or a handshake under way flush at once.
void ConnState::after_receive() {
  const bool single = received_in_batch <= 1;
  received_in_batch = 0;
  if (!single || !handshake_completed || !datagrams_out.empty()) {
    flush();
    return;
  }
  for (const auto& [id, stream] : streams) {
    if (stream->has_send && stream->has_unsent()) {
      flush();
      return;
    }
  }
  if (flush_due == UINT64_MAX) flush_due = now_ts() + kTimerSlack;
  arm_timer();
}

void ConnState::handle_timer() {
  if (is_closed() || conn == nullptr) return;
  armed_expiry = UINT64_MAX;  // no wait pending now
  const ngtcp2_tstamp now = now_ts();
  if (ngtcp2_conn_get_expiry(conn) > now) {
    if (flush_due <= now) {
      flush();
    } else {
      arm_timer();  // fired for a deadline that has since moved later
    }
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
  if (rv != 0) {
    fail_with(rv);
    return;
  }
  flush();
}

// Re-arming a timer costs a system call (and a cancelled wait), and ngtcp2's deadline moves
// with nearly every packet, mostly later. So a pending wait is kept when it fires no later than
// the new deadline: it then fires early, finds nothing due and waits again for the current one.
//
// Once the handshake is done, no deadline comes sooner than a millisecond away. The near ones
// are acknowledgements: ngtcp2 sends one an eighth of the round trip after the packet that
// asked for it, microseconds on a local network, while the answer that usually follows a
// request (and would carry the acknowledgement) takes longer. Without the slack every request
// and every response cost an acknowledgement-only packet and two wake-ups. The delay stays far
// below the maximum acknowledgement delay we announce; loss timers are not harmed by it.
void ConnState::arm_timer() {
  if (is_closed()) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
  if (handshake_completed) expiry = std::max(expiry, now_ts() + kTimerSlack);
  expiry = std::min(expiry, flush_due);
  if (expiry >= armed_expiry) return;
  armed_expiry = expiry;
  timer->expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
  timer->async_wait([weak = weak_from_this()](std::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->endpoint->mu);
    self->handle_timer();
  });
}

std::shared_ptr<StreamState> ConnState::add_stream(int64_t id, bool local) {
  auto stream = std::make_shared<StreamState>();
  stream->id = id;
  stream->local = local;
  stream->bidi = (id & 0x2) == 0;
  if (!stream->bidi) {
    stream->has_send = local;
    stream->has_recv = !local;
  }
  streams[id] = stream;
  return stream;
}

// ngtcp2 announces more credit once over half a window was read since its last announcement.
// Flushing after every read would mostly send an acknowledgement early (one packet of its own,
// where the answer that follows a request would have carried it), so a read flushes only once
// a quarter of the configured window was read since a read last flushed. That is at most half
// of ngtcp2's window (which only grows from the configured one), so by the time a sender could
// run out of credit, a flush has announced more.
void ConnState::consume(StreamState& stream, size_t bytes) {
  if (bytes == 0 || conn == nullptr || is_closed()) return;
  ngtcp2_conn_extend_max_stream_offset(conn, stream.id, bytes);
  ngtcp2_conn_extend_max_offset(conn, bytes);
  stream.consumed_unflushed += bytes;
  consumed_unflushed += bytes;
  const TransportConfig& config = endpoint->transport;
  if (stream.consumed_unflushed < config.stream_receive_window / 4 &&
      consumed_unflushed < config.receive_window / 4) {
    return;
  }
  stream.consumed_unflushed = 0;
  consumed_unflushed = 0;
  flush();
}

PathStats ConnState::stats() {
  PathStats out;
  out.udp_tx_bytes = udp_tx;
  out.udp_rx_bytes = udp_rx;
  out.congestion_events = congestion_events;
  out.lost_packets = lost_packets_closed;
  if (conn == nullptr) return out;
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn, &stat);
  out.rtt_ns = stat.smoothed_rtt;
  if (stat.first_rtt_sample_ts == UINT64_MAX) out.rtt_ns = 0;
  out.congestion_window = stat.cwnd;
  out.current_mtu = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  if (!is_closed()) {
    for (auto& [id, stream] : streams) out.lost_packets += ngtcp2_conn_get_stream_loss_count(conn, id);
  }
  return out;
}

}  // namespace vorel::net::detail
