#include "platform/net/connection.h"

#include "platform/net/detail/posting_waiter.h"
#include "platform/net/detail/state.h"

namespace vorel::net {
namespace {

using detail::ConnState;
using detail::StreamState;

constexpr uint64_t kVarintLimit = uint64_t(1) << 62;

std::pair<SendStream, RecvStream> make_pair_of(const std::shared_ptr<detail::ConnRef>& conn,
                                               const std::shared_ptr<StreamState>& stream);

}  // namespace
}  // namespace vorel::net

namespace vorel::net::detail {

// Stream handles are built here, where their private constructors are reachable.
struct HandleFactory {
  static SendStream send(const std::shared_ptr<ConnRef>& conn, std::shared_ptr<StreamState> s) {
    return SendStream(std::make_shared<SendRef>(conn, std::move(s)));
  }
  static RecvStream recv(const std::shared_ptr<ConnRef>& conn, std::shared_ptr<StreamState> s) {
    return RecvStream(std::make_shared<RecvRef>(conn, std::move(s)));
  }
  static WeakConnection weak(const std::shared_ptr<ConnState>& state) {
    return WeakConnection(state);
  }
};

WeakConnection weak_connection(const std::shared_ptr<ConnState>& state) {
  return HandleFactory::weak(state);
}

}  // namespace vorel::net::detail

namespace vorel::net {
namespace {

std::pair<SendStream, RecvStream> make_pair_of(const std::shared_ptr<detail::ConnRef>& conn,
                                               const std::shared_ptr<StreamState>& stream) {
  return {detail::HandleFactory::send(conn, stream), detail::HandleFactory::recv(conn, stream)};
}

}  // namespace

namespace {

using StreamResult = Result<std::shared_ptr<StreamState>>;

// Opens a stream of our own unless the peer's concurrent-stream limit is reached (nullopt).
std::optional<StreamResult> try_open_local_stream(detail::ConnState& st, bool bidi) {
  std::lock_guard lock(st.endpoint->mu);
  if (st.is_closed()) return fail(st.closed_error());
  int64_t id;
  int rv = bidi ? ngtcp2_conn_open_bidi_stream(st.conn, &id, nullptr)
                : ngtcp2_conn_open_uni_stream(st.conn, &id, nullptr);
  if (rv == 0) return st.add_stream(id, true);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::nullopt;
  return fail(Error::internal(std::string("opening stream: ") + ngtcp2_strerror(rv)));
}

// Opens a stream of our own, waiting while the peer's concurrent-stream limit is reached.
runtime::Task<StreamResult> open_local_stream(std::shared_ptr<detail::ConnRef> ref, bool bidi) {
  auto& st = ref->state;
  for (;;) {
    if (auto opened = try_open_local_stream(*st, bidi)) co_return std::move(*opened);
    co_await st->streams_waiters.wait_until(st->endpoint->mu, [&st, bidi] {
      return st->is_closed() || (bidi ? ngtcp2_conn_get_streams_bidi_left(st->conn)
                                      : ngtcp2_conn_get_streams_uni_left(st->conn)) > 0;
    });
  }
}

// Takes the next stream the peer opened, if there is one (nullopt otherwise).
std::optional<StreamResult> try_accept_peer_stream(detail::ConnState& st, bool bidi) {
  auto& incoming = bidi ? st.incoming_bidi : st.incoming_uni;
  std::lock_guard lock(st.endpoint->mu);
  if (!incoming.empty()) {
    auto stream = std::move(incoming.front());
    incoming.pop_front();
    return stream;
  }
  if (st.is_closed()) return fail(st.closed_error());
  return std::nullopt;
}

// Takes the next stream the peer opened, waiting for one.
runtime::Task<StreamResult> accept_peer_stream(std::shared_ptr<detail::ConnRef> ref, bool bidi) {
  auto& st = ref->state;
  auto& incoming = bidi ? st->incoming_bidi : st->incoming_uni;
  for (;;) {
    if (auto accepted = try_accept_peer_stream(*st, bidi)) co_return std::move(*accepted);
    co_await st->streams_waiters.wait_until(
        st->endpoint->mu, [&st, &incoming] { return st->is_closed() || !incoming.empty(); });
  }
}

using PairResult = Result<std::pair<SendStream, RecvStream>>;

// The stream pair of an attempt that did not have to wait.
std::optional<PairResult> pair_of(const std::shared_ptr<detail::ConnRef>& ref,
                                  std::optional<StreamResult> attempt) {
  if (!attempt) return std::nullopt;
  if (!*attempt) return fail(attempt->error());
  return make_pair_of(ref, **attempt);
}

}  // namespace

runtime::Task<Result<std::pair<SendStream, RecvStream>>> Connection::open_bi() {
  auto ref = ref_;  // the coroutine must not depend on `this` once suspended
  auto stream = co_await open_local_stream(ref, true);
  if (!stream) co_return fail(stream.error());
  co_return make_pair_of(ref, *stream);
}

std::optional<PairResult> Connection::try_open_bi() {
  return pair_of(ref_, try_open_local_stream(*ref_->state, true));
}

std::optional<PairResult> Connection::try_accept_bi() {
  return pair_of(ref_, try_accept_peer_stream(*ref_->state, true));
}

std::function<void()> Connection::when_incoming(std::function<void()> on_change) {
  auto& st = *ref_->state;
  auto waiter = std::make_shared<detail::PostingWaiter>(std::move(on_change));
  {
    std::lock_guard lock(st.endpoint->mu);
    if (!st.incoming_bidi.empty() || !st.incoming_uni.empty() || st.is_closed()) {
      waiter->complete(true);
      return [] {};
    }
    st.streams_waiters.add(waiter);
  }
  return [weak = std::weak_ptr<detail::ConnRef>(ref_), waiter] {
    auto ref = weak.lock();
    if (!ref) return;
    std::lock_guard lock(ref->state->endpoint->mu);
    ref->state->streams_waiters.remove(waiter);
  };
}

runtime::Task<Result<SendStream>> Connection::open_uni() {
  auto ref = ref_;
  auto stream = co_await open_local_stream(ref, false);
  if (!stream) co_return fail(stream.error());
  co_return detail::HandleFactory::send(ref, *stream);
}

runtime::Task<Result<std::pair<SendStream, RecvStream>>> Connection::accept_bi() {
  auto ref = ref_;
  auto stream = co_await accept_peer_stream(ref, true);
  if (!stream) co_return fail(stream.error());
  co_return make_pair_of(ref, *stream);
}

runtime::Task<Result<RecvStream>> Connection::accept_uni() {
  auto ref = ref_;
  auto stream = co_await accept_peer_stream(ref, false);
  if (!stream) co_return fail(stream.error());
  co_return detail::HandleFactory::recv(ref, *stream);
}

std::optional<size_t> Connection::max_datagram_size() const {
  auto ref = ref_;  // the coroutine must not depend on `this` once suspended
  auto& st = ref->state;
  std::lock_guard lock(st->endpoint->mu);
  if (st->conn == nullptr) return std::nullopt;
  const ngtcp2_transport_params* params = ngtcp2_conn_get_remote_transport_params(st->conn);
  if (params == nullptr || params->max_datagram_frame_size == 0) return std::nullopt;
  // Room left in a short-header packet: header (1 + CID + 4), AEAD tag 16, frame header 3.
  size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(st->conn);
  size_t overhead = 1 + NGTCP2_MAX_CIDLEN + 4 + 16 + 3;
  size_t room = path > overhead ? path - overhead : 0;
  return std::min<size_t>(room, params->max_datagram_frame_size - 3);
}

size_t Connection::datagram_send_buffer_space() const {
  auto ref = ref_;  // the coroutine must not depend on `this` once suspended
  auto& st = ref->state;
  std::lock_guard lock(st->endpoint->mu);
  size_t limit = st->endpoint->transport.datagram_send_buffer_size;
  return limit > st->datagrams_out_bytes ? limit - st->datagrams_out_bytes : 0;
}

Status Connection::send_datagram(std::span<const uint8_t> data) {
  auto max = max_datagram_size();
  auto ref = ref_;  // the coroutine must not depend on `this` once suspended
  auto& st = ref->state;
  std::lock_guard lock(st->endpoint->mu);
  if (st->is_closed()) return fail(st->closed_error());
  if (!max) return fail(Error::invalid_argument("datagrams not supported by peer"));
  if (data.size() > *max) return fail(Error::invalid_argument("datagram too large"));
  size_t limit = st->endpoint->transport.datagram_send_buffer_size;
  if (data.size() > limit) return fail(Error::invalid_argument("datagram too large"));
  // Unreliable by contract: when the buffer is full the oldest queued datagram gives way.
  while (st->datagrams_out_bytes + data.size() > limit && !st->datagrams_out.empty()) {
    st->datagrams_out_bytes -= st->datagrams_out.front().size();
    st->datagrams_out.pop_front();
  }
  st->datagrams_out.emplace_back(data.begin(), data.end());
  st->datagrams_out_bytes += data.size();
  st->flush();
  return {};
}

runtime::Task<Result<std::vector<uint8_t>>> Connection::read_datagram() {
  auto ref = ref_;  // the coroutine must not depend on `this` once suspended
  auto& st = ref->state;
  auto& mu = st->endpoint->mu;
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (!st->datagrams_in.empty()) {
        auto datagram = std::move(st->datagrams_in.front());
        st->datagrams_in.pop_front();
        st->datagrams_in_bytes -= datagram.size();
        co_return datagram;
      }
      if (st->is_closed()) co_return fail(st->closed_error());
    }
    co_await st->datagram_waiters.wait_until(
        mu, [&st] { return st->is_closed() || !st->datagrams_in.empty(); });
  }
}

Status Connection::close(uint64_t code, std::span<const uint8_t> reason) {
  if (code >= kVarintLimit) return fail(Error::invalid_argument("value too large for varint encoding"));
  auto ref = ref_;  // the coroutine must not depend on `this` once suspended
  auto& st = ref->state;
  std::lock_guard lock(st->endpoint->mu);
  st->close_application(code, reason, CloseKind::kLocallyClosed);
  return {};
}

runtime::Task<CloseCause> Connection::closed() {
  auto ref = ref_;  // the coroutine must not depend on `this` once suspended
  auto& st = ref->state;
  co_await st->state_waiters.wait_until(st->endpoint->mu, [&st] { return st->is_closed(); });
  std::lock_guard lock(st->endpoint->mu);
  co_return *st->cause;
}

std::optional<CloseCause> Connection::close_reason() const {
  std::lock_guard lock(ref_->state->endpoint->mu);
  return ref_->state->is_closed() ? ref_->state->cause : std::nullopt;
}

const EndpointId& Connection::remote_id() const { return ref_->state->remote_id; }
const std::vector<uint8_t>& Connection::alpn() const { return ref_->state->alpn; }
const void* Connection::key() const { return ref_->state.get(); }

std::optional<SocketAddr> Connection::remote_address() const {
  std::lock_guard lock(ref_->state->endpoint->mu);
  return ref_->state->remote;
}

PathStats Connection::stats() const {
  std::lock_guard lock(ref_->state->endpoint->mu);
  return ref_->state->stats();
}

bool WeakConnection::is_alive() const {
  auto st = state_.lock();
  if (!st) return false;
  std::lock_guard lock(st->endpoint->mu);
  return !st->is_closed();
}

std::optional<PathStats> WeakConnection::stats() const {
  auto st = state_.lock();
  if (!st) return std::nullopt;
  std::lock_guard lock(st->endpoint->mu);
  return st->stats();
}

std::optional<SocketAddr> WeakConnection::remote_address() const {
  auto st = state_.lock();
  if (!st) return std::nullopt;
  std::lock_guard lock(st->endpoint->mu);
  return st->remote;
}

namespace {

runtime::Task<std::optional<PathStats>> final_stats(std::shared_ptr<detail::ConnState> st) {
  if (!st) co_return std::nullopt;
  co_await st->state_waiters.wait_until(st->endpoint->mu, [&st] { return st->is_closed(); });
  std::lock_guard lock(st->endpoint->mu);
  co_return st->stats();
}

}  // namespace

runtime::Task<std::optional<PathStats>> WeakConnection::closed() const {
  // The state is taken now, not when the task first runs: by then it may be gone, and with it
  // the connection's final statistics.
  return final_stats(state_.lock());
}

}  // namespace vorel::net
