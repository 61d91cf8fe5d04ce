// The connection core's streams and datagrams as the application sees them: opening, taking
// the peer's, giving credit back as bytes are read, resets, stops, and the datagram queues.
#include <algorithm>
#include <utility>

#include "platform/net/detail/connection_core_state.h"

namespace vorel::net::detail {

std::shared_ptr<StreamState> CoreState::add_stream(int64_t id, bool local) {
  auto stream = events.make_stream();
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

Result<std::shared_ptr<StreamState>> ConnectionCore::open_stream(bool bidi) {
  CoreState& st = *state_;
  if (st.is_closed()) return fail(closed_error());
  int64_t id;
  int rv = bidi ? ngtcp2_conn_open_bidi_stream(st.conn, &id, nullptr)
                : ngtcp2_conn_open_uni_stream(st.conn, &id, nullptr);
  if (rv == 0) return st.add_stream(id, true);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::shared_ptr<StreamState>();
  return fail(Error::internal(std::string("opening stream: ") + ngtcp2_strerror(rv)));
}

uint64_t ConnectionCore::streams_left(bool bidi) const {
  return bidi ? ngtcp2_conn_get_streams_bidi_left(state_->conn)
              : ngtcp2_conn_get_streams_uni_left(state_->conn);
}

std::shared_ptr<StreamState> ConnectionCore::take_incoming(bool bidi) {
  auto& incoming = bidi ? state_->incoming_bidi : state_->incoming_uni;
  if (incoming.empty()) return nullptr;
  auto stream = std::move(incoming.front());
  incoming.pop_front();
  stream->taken = true;
  if (std::exchange(stream->credit_owed, false)) return_stream_credit(state_->conn, *stream);
  return stream;
}

bool ConnectionCore::has_incoming(bool bidi) const {
  return !(bidi ? state_->incoming_bidi : state_->incoming_uni).empty();
}

uint64_t ConnectionCore::send_buffer_limit() const {
  return std::max<uint64_t>(state_->setup.transport.send_window, 64 * 1024);
}

void ConnectionCore::reset_stream(StreamState& stream, uint64_t code) {
  ngtcp2_conn_shutdown_stream_write(state_->conn, stream.id, code);
  stream.send_reset = true;
}

void ConnectionCore::stop_receiving(StreamState& stream, uint64_t code) {
  CoreState& st = *state_;
  if (!stream.closed) ngtcp2_conn_shutdown_stream_read(st.conn, stream.id, code);
  stream.recv_stopped = true;
  // Unread bytes are dropped: their connection-level credit goes back to the peer.
  size_t dropped = stream.received.clear();
  if (dropped > 0) ngtcp2_conn_extend_max_offset(st.conn, dropped);
}

bool ConnectionCore::release_receiving(StreamState& stream) {
  CoreState& st = *state_;
  if (st.is_closed()) return false;
  bool changed = false;
  if (!stream.recv_stopped && !stream.recv_at_end() && !stream.reset_code && !stream.closed) {
    ngtcp2_conn_shutdown_stream_read(st.conn, stream.id, 0);
    stream.recv_stopped = true;
    changed = true;
  }
  // Bytes nobody will read still hold connection credit: give it back, or every stream dropped
  // unread would shrink the connection's window for good.
  if (size_t dropped = stream.received.clear(); dropped > 0) {
    ngtcp2_conn_extend_max_offset(st.conn, dropped);
    changed = true;
  }
  return changed;
}

// ngtcp2 announces more credit once over half a window was read since its last announcement.
// Writing after every read would mostly send an acknowledgement early (one packet of its own,
// where the answer that follows a request would have carried it), so a read asks for a write
// only once a quarter of the configured window was read since a read last did. That is at most
// half of ngtcp2's window (which only grows from the configured one), so by the time a sender
// could run out of credit, a write has announced more.
bool ConnectionCore::consume(StreamState& stream, size_t bytes) {
  CoreState& st = *state_;
  if (bytes == 0 || st.is_closed()) return false;
  ngtcp2_conn_extend_max_stream_offset(st.conn, stream.id, bytes);
  ngtcp2_conn_extend_max_offset(st.conn, bytes);
  stream.consumed_unflushed += bytes;
  st.consumed_unflushed += bytes;
  const TransportConfig& config = st.setup.transport;
  if (stream.consumed_unflushed < config.stream_receive_window / 4 &&
      st.consumed_unflushed < config.receive_window / 4) {
    return false;
  }
  stream.consumed_unflushed = 0;
  st.consumed_unflushed = 0;
  return true;
}

void ConnectionCore::for_each_stream(const std::function<void(StreamState&)>& visit) {
  for (auto& [id, stream] : state_->streams) visit(*stream);
  for (auto* queue : {&state_->incoming_bidi, &state_->incoming_uni}) {
    for (auto& stream : *queue) visit(*stream);
  }
}

std::optional<size_t> ConnectionCore::max_datagram_size() const {
  const ngtcp2_transport_params* params = ngtcp2_conn_get_remote_transport_params(state_->conn);
  if (params == nullptr || params->max_datagram_frame_size == 0) return std::nullopt;
  // Room left in a short-header packet: header (1 + CID + 4), AEAD tag 16, frame header 3.
  size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(state_->conn);
  size_t overhead = 1 + NGTCP2_MAX_CIDLEN + 4 + 16 + 3;
  size_t room = path > overhead ? path - overhead : 0;
  return std::min<size_t>(room, params->max_datagram_frame_size - 3);
}

size_t ConnectionCore::datagram_send_space() const {
  size_t limit = state_->setup.transport.datagram_send_buffer_size;
  return limit > state_->datagrams_out_bytes ? limit - state_->datagrams_out_bytes : 0;
}

Status ConnectionCore::queue_datagram(std::span<const uint8_t> data) {
  CoreState& st = *state_;
  auto max = max_datagram_size();
  if (st.is_closed()) return fail(closed_error());
  if (!max) return fail(Error::invalid_argument("datagrams not supported by peer"));
  if (data.size() > *max) return fail(Error::invalid_argument("datagram too large"));
  size_t limit = st.setup.transport.datagram_send_buffer_size;
  if (data.size() > limit) return fail(Error::invalid_argument("datagram too large"));
  // Unreliable by contract: when the buffer is full the oldest queued datagram gives way.
  while (st.datagrams_out_bytes + data.size() > limit && !st.datagrams_out.empty()) {
    st.datagrams_out_bytes -= st.datagrams_out.front().size();
    st.datagrams_out.pop_front();
  }
  st.datagrams_out.emplace_back(data.begin(), data.end());
  st.datagrams_out_bytes += data.size();
  return {};
}

std::optional<std::vector<uint8_t>> ConnectionCore::take_datagram() {
  CoreState& st = *state_;
  if (st.datagrams_in.empty()) return std::nullopt;
  auto datagram = std::move(st.datagrams_in.front());
  st.datagrams_in.pop_front();
  st.datagrams_in_bytes -= datagram.size();
  return datagram;
}

bool ConnectionCore::has_datagram() const { return !state_->datagrams_in.empty(); }

}  // namespace vorel::net::detail
