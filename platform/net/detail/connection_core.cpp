// The connection core's set-up, packet input, timers and terminal states.
#include "platform/net/detail/connection_core.h"

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

#include <algorithm>

#include "platform/net/detail/connection_core_state.h"
#include "platform/net/detail/random_cid.h"
#include "platform/net/detail/udp_payload.h"

namespace vorel::net::detail {
namespace {

static_assert(kDefaultUdpPayload == NGTCP2_MAX_UDP_PAYLOAD_SIZE);
static_assert(sizeof(Timestamp) == sizeof(ngtcp2_tstamp));

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<CoreState*>(ref->user_data)->conn;
}

void fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params,
                   const TransportConfig& config, Timestamp now) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now;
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

void apply_keep_alive(ngtcp2_conn* conn, const TransportConfig& config) {
  if (config.keep_alive_interval) {
    ngtcp2_conn_set_keep_alive_timeout(
        conn, uint64_t(config.keep_alive_interval->count()) * NGTCP2_MILLISECONDS);
  }
}

// A write put off, and the deadlines of an established connection, wait this long at least.
constexpr Duration kTimerSlack = kMillisecond;

}  // namespace

CoreState::CoreState(ConnectionSetup setup_in, ConnectionEvents& events_in, bool is_server)
    : setup(std::move(setup_in)), events(events_in), server(is_server) {
  link.conn_ref.get_conn = get_conn;
  link.conn_ref.user_data = this;
  link.verification = &verification;
}

CoreState::~CoreState() {
  if (conn != nullptr) ngtcp2_conn_del(conn);
  if (session != nullptr) gnutls_deinit(session);
}

void CoreState::add_cid(const ngtcp2_cid& cid) {
  events.cid_added({reinterpret_cast<const char*>(cid.data), cid.datalen});
}

ConnectionCore::ConnectionCore(std::unique_ptr<CoreState> state) : state_(std::move(state)) {}
ConnectionCore::~ConnectionCore() = default;

Result<std::unique_ptr<ConnectionCore>> ConnectionCore::dial(ConnectionSetup setup,
                                                             const EndpointId& expected,
                                                             std::vector<uint8_t> alpn,
                                                             ConnectionEvents& events,
                                                             Timestamp now) {
  auto st = std::make_unique<CoreState>(std::move(setup), events, false);
  st->clock(now);
  st->verification.expected = expected;
  auto made = make_session(false, *st->setup.credentials, {alpn}, &st->link);
  if (!made) return fail(made.error());
  st->session = *made;
  ngtcp2_callbacks callbacks{};
  install_callbacks(callbacks, false);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params, st->setup.transport, now);
  ngtcp2_cid dcid = random_cid(18), scid = random_cid(kCidLength);
  ngtcp2_path path = make_path(st->setup.local, st->setup.remote);
  int rv = ngtcp2_conn_client_new(&st->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                                  &settings, &params, nullptr, st.get());
  if (rv != 0) {
    return fail(Error::internal(std::string("creating connection: ") + ngtcp2_strerror(rv)));
  }
  ngtcp2_conn_set_tls_native_handle(st->conn, st->session);
  apply_keep_alive(st->conn, st->setup.transport);
  st->add_cid(scid);
  return std::unique_ptr<ConnectionCore>(new ConnectionCore(std::move(st)));
}

Result<std::unique_ptr<ConnectionCore>> ConnectionCore::accept(
    ConnectionSetup setup, std::vector<std::vector<uint8_t>> alpns,
    std::span<const uint8_t> initial, const std::optional<ValidatedAddress>& validated,
    ConnectionEvents& events, Timestamp now) {
  ngtcp2_pkt_hd header;
  if (ngtcp2_accept(&header, initial.data(), initial.size()) != 0) {
    return fail(Error::protocol("not a client's first packet"));
  }
  auto st = std::make_unique<CoreState>(std::move(setup), events, true);
  st->clock(now);
  auto made = make_session(true, *st->setup.credentials, alpns, &st->link);
  if (!made) return fail(made.error());
  st->session = *made;
  ngtcp2_callbacks callbacks{};
  install_callbacks(callbacks, true);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params, st->setup.transport, now);
  params.original_dcid = header.dcid;
  if (validated) {
    // The handshake confirms both IDs to the client, and the token marks the address as proven.
    ngtcp2_cid_init(&params.original_dcid, validated->original_dcid.data(),
                    validated->original_dcid.size());
    ngtcp2_cid_init(&params.retry_scid, validated->retry_scid.data(), validated->retry_scid.size());
    params.retry_scid_present = 1;
    settings.token = {const_cast<uint8_t*>(validated->token.data()), validated->token.size()};
  }
  params.stateless_reset_token_present = 1;
  ngtcp2_cid scid = random_cid(kCidLength);
  const ResetSecret& secret = st->setup.reset_secret;
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret.data(),
                                                   secret.size(), &scid) != 0) {
    return fail(Error::internal("generating a stateless reset token"));
  }
  ngtcp2_path path = make_path(st->setup.local, st->setup.remote);
  int rv = ngtcp2_conn_server_new(&st->conn, &header.scid, &scid, &path, header.version, &callbacks,
                                  &settings, &params, nullptr, st.get());
  if (rv != 0) {
    return fail(Error::internal(std::string("accepting connection: ") + ngtcp2_strerror(rv)));
  }
  ngtcp2_conn_set_tls_native_handle(st->conn, st->session);
  apply_keep_alive(st->conn, st->setup.transport);
  // The client keeps using its chosen DCID until it learns ours.
  st->add_cid(scid);
  st->add_cid(header.dcid);
  return std::unique_ptr<ConnectionCore>(new ConnectionCore(std::move(st)));
}

void ConnectionCore::receive(std::span<const uint8_t> datagram, Timestamp now) {
  CoreState& st = *state_;
  if (st.phase >= ConnectionPhase::kDraining || datagram.empty()) return;
  now = st.clock(now);
  st.udp_rx += datagram.size();
  ++st.received_in_batch;
  if (st.phase == ConnectionPhase::kClosing) return;  // our close is final; lingering ends it
  ngtcp2_path path = make_path(st.setup.local, st.setup.remote);
  ngtcp2_pkt_info info{};
  int rv = ngtcp2_conn_read_pkt(st.conn, &path, &info, datagram.data(), datagram.size(), now);
  if (rv == 0) return;
  if (rv == NGTCP2_ERR_DRAINING) {
    st.cause_from_peer_close(now);
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    st.enter_terminal(ConnectionPhase::kGone, {CloseKind::kTransportError, 0, {}}, true, now);
    return;
  }
  if (!ngtcp2_err_is_fatal(rv) && rv != NGTCP2_ERR_CRYPTO && rv != NGTCP2_ERR_CALLBACK_FAILURE) {
    return;  // a packet ngtcp2 chose to discard (garbage, spoofed, duplicate)
  }
  st.fail_with(rv, now);
}

void CoreState::cause_from_peer_close(Timestamp now) {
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
  enter_terminal(ConnectionPhase::kDraining, std::move(why), false, now);
}

void CoreState::fail_with(int liberr, Timestamp now) {
  if (is_closed()) return;
  ngtcp2_connection_close_error error;
  std::string text;
  if (liberr == NGTCP2_ERR_CRYPTO || liberr == NGTCP2_ERR_CALLBACK_FAILURE) {
    uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, alert, nullptr, 0);
    text = !verification.failure.empty() ? "handshake failed: " + verification.failure
                                         : "handshake failed: TLS alert " + std::to_string(alert);
  } else if (liberr == NGTCP2_ERR_IDLE_CLOSE || liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    enter_terminal(ConnectionPhase::kGone, {CloseKind::kTimedOut, 0, {}}, true, now);
    return;
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&error, liberr, nullptr, 0);
    text = std::string("transport error: ") + ngtcp2_strerror(liberr);
  }
  prepare_connection_close(error, now);
  enter_terminal(ConnectionPhase::kClosing,
                 {CloseKind::kTransportError, 0, {text.begin(), text.end()}}, false, now);
}

ngtcp2_ssize CoreState::prepare_connection_close(const ngtcp2_connection_close_error& error,
                                                 Timestamp now) {
  ngtcp2_path_storage path;
  ngtcp2_path_storage_zero(&path);
  ngtcp2_pkt_info info{};
  close_packet.resize(kMaxUdpPayload);
  auto n = ngtcp2_conn_write_connection_close(conn, &path.path, &info, close_packet.data(),
                                              close_packet.size(), &error, now);
  close_packet.resize(n > 0 ? size_t(n) : 0);
  return n;
}

void ConnectionCore::set_keep_alive(Duration interval) {
  // A PING must come well inside the idle time-out both ends agreed on (the smaller of the two,
  // 0 meaning none), or a quiet connection would time out between two of them.
  Duration idle = 0;
  for (const ngtcp2_transport_params* params :
       {ngtcp2_conn_get_local_transport_params(state_->conn),
        ngtcp2_conn_get_remote_transport_params(state_->conn)}) {
    if (params && params->max_idle_timeout && (!idle || params->max_idle_timeout < idle)) {
      idle = params->max_idle_timeout;
    }
  }
  if (idle) interval = std::min(interval, idle / 2);
  ngtcp2_conn_set_keep_alive_timeout(state_->conn, interval);
}

void ConnectionCore::close(uint64_t code, std::span<const uint8_t> reason, CloseKind kind,
                           Timestamp now) {
  CoreState& st = *state_;
  if (st.is_closed()) return;
  now = st.clock(now);
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_set_application_error(
      &error, code, const_cast<uint8_t*>(reason.data()), reason.size());
  const auto n = st.prepare_connection_close(error, now);
  st.enter_terminal(ConnectionPhase::kClosing, {kind, code, {reason.begin(), reason.end()}}, n <= 0,
                    now);
}

void CoreState::enter_terminal(ConnectionPhase next, CloseCause why, bool retire_now,
                               Timestamp now) {
  if (!cause) cause = std::move(why);
  phase = std::max(phase, next);
  if (retire_now) {
    phase = ConnectionPhase::kGone;
  } else {
    // Stay reachable for three PTOs so that late packets find the closed connection.
    retire_at = now + std::max<Duration>(3 * ngtcp2_conn_get_pto(conn), 10 * kMillisecond);
  }
  events.closed();
  if (phase == ConnectionPhase::kGone) events.gone();
}

// A single packet that leaves us nothing of our own to send (a request, a response, a bare
// acknowledgement) is usually answered by the application within the millisecond, and that
// answer carries the acknowledgement ngtcp2 would otherwise send at once in a packet of its own
// (its delay is an eighth of the round trip, microseconds here), waking the peer for nothing.
// So that write waits up to a millisecond, and so do the credit updates it may hold. Several
// packets at once (a transfer, whose sender needs acknowledgements promptly), data of ours
// waiting, or a handshake under way write at once.
bool ConnectionCore::after_receive(Timestamp now) {
  CoreState& st = *state_;
  now = st.clock(now);
  const bool single = st.received_in_batch <= 1;
  st.received_in_batch = 0;
  if (!single || !st.handshake_completed || !st.datagrams_out.empty() || st.is_closed()) {
    return true;
  }
  for (const auto& [id, stream] : st.streams) {
    if (stream->has_send && stream->has_unsent()) return true;
  }
  if (st.flush_due == kNever) st.flush_due = now + kTimerSlack;
  return false;
}

// Once the handshake is done, no deadline comes sooner than a millisecond away. The near ones
// are acknowledgements: ngtcp2 sends one an eighth of the round trip after the packet that
// asked for it, microseconds on a local network, while the answer that usually follows a
// request (and would carry the acknowledgement) takes longer. Without the slack every request
// and every response cost an acknowledgement-only packet and two wake-ups. The delay stays far
// below the maximum acknowledgement delay we announce; loss timers are not harmed by it.
Timestamp ConnectionCore::deadline(Timestamp now) const {
  const CoreState& st = *state_;
  if (st.phase == ConnectionPhase::kGone) return kNever;
  if (st.is_closed()) return st.retire_at;
  now = std::max(now, st.latest);
  Timestamp expiry = ngtcp2_conn_get_expiry(st.conn);
  if (st.handshake_completed) expiry = std::max(expiry, now + kTimerSlack);
  return std::min(expiry, st.flush_due);
}

bool ConnectionCore::handle_expiry(Timestamp now) {
  CoreState& st = *state_;
  if (st.phase == ConnectionPhase::kGone) return false;
  now = st.clock(now);
  if (st.is_closed()) {
    if (now >= st.retire_at) {
      st.phase = ConnectionPhase::kGone;
      st.events.gone();
    }
    return false;
  }
  if (ngtcp2_conn_get_expiry(st.conn) > now) return st.flush_due <= now;
  int rv = ngtcp2_conn_handle_expiry(st.conn, now);
  if (rv != 0) st.fail_with(rv, now);
  return true;
}

ConnectionPhase ConnectionCore::phase() const { return state_->phase; }
bool ConnectionCore::is_closed() const { return state_->is_closed(); }
bool ConnectionCore::handshake_completed() const { return state_->handshake_completed; }
const std::optional<CloseCause>& ConnectionCore::cause() const { return state_->cause; }
const EndpointId& ConnectionCore::remote_id() const { return state_->remote_id; }
const std::vector<uint8_t>& ConnectionCore::alpn() const { return state_->alpn; }
const SocketAddr& ConnectionCore::remote() const { return state_->setup.remote; }
const TransportConfig& ConnectionCore::transport() const { return state_->setup.transport; }

Error ConnectionCore::closed_error() const {
  if (state_->cause) return Error::closed(state_->cause->display());
  return Error::closed("closed");
}

std::optional<std::array<uint8_t, 32>> ConnectionCore::export_secret(std::string_view label) const {
  const CoreState& st = *state_;
  if (!st.handshake_completed || st.session == nullptr) return std::nullopt;
  std::array<uint8_t, 32> out;
  if (gnutls_prf_rfc5705(st.session, label.size(), label.data(), 0, nullptr, out.size(),
                         reinterpret_cast<char*>(out.data())) != 0) {
    return std::nullopt;
  }
  return out;
}

PathStats ConnectionCore::stats() const {
  const CoreState& st = *state_;
  PathStats out;
  out.udp_tx_bytes = st.udp_tx;
  out.udp_rx_bytes = st.udp_rx;
  out.congestion_events = st.congestion_events;
  out.lost_packets = st.lost_packets_closed;
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(st.conn, &stat);
  out.rtt_ns = stat.smoothed_rtt;
  if (stat.first_rtt_sample_ts == UINT64_MAX) out.rtt_ns = 0;
  out.congestion_window = stat.cwnd;
  out.current_mtu = ngtcp2_conn_get_path_max_tx_udp_payload_size(st.conn);
  if (!st.is_closed()) {
    for (auto& [id, stream] : st.streams) {
      out.lost_packets += ngtcp2_conn_get_stream_loss_count(st.conn, id);
    }
  }
  return out;
}

}  // namespace vorel::net::detail
