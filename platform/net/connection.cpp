/*
 * Implements the connection handles by locking the endpoint's mutex and calling the protocol core
 * held in the driver state. Opening or accepting a stream and reading a datagram share one
 * pattern: try under the lock and, when nothing is ready, sleep on a waiter list, then try again,
 * because another task may have taken what ended the sleep. Member coroutines copy the shared
 * reference into their own frame first, so they can outlast the handle they were called on. Weak
 * handles lock the driver state for one call and report nothing once it is gone.
 */
#include "platform/net/connection.h"

#include "platform/net/detail/driver_state.h"
#include "platform/net/detail/posting_waiter.h"

namespace vorel::net {
namespace {

using detail::ConnectionDriver;
using detail::StreamState;

// QUIC variable-length integers carry 62 bits, so this is the first value that does not fit; 2^62
// - 1 still does.
constexpr uint64_t kVarintLimit = uint64_t(1) << 62;

std::pair<SendStream, RecvStream> make_pair_of(const std::shared_ptr<detail::ConnRef>& conn,
                                               const std::shared_ptr<StreamState>& stream);

}  // namespace
}  // namespace vorel::net

namespace vorel::net::detail {

// Stream handles are built here, where their private constructors are reachable.
struct HandleFactory {
  // Each call makes a fresh SendRef, which copies of the returned handle then share. A second call
  // for the same stream would make a separate owner that knows nothing of the first one's handles.
  static SendStream send(const std::shared_ptr<ConnRef>& conn,
                         const std::shared_ptr<StreamState>& s) {
    return SendStream(std::make_shared<SendRef>(conn, waitable(s)));
  }
  static RecvStream recv(const std::shared_ptr<ConnRef>& conn,
                         const std::shared_ptr<StreamState>& s) {
    return RecvStream(std::make_shared<RecvRef>(conn, waitable(s)));
  }
  static WeakConnection weak(const std::shared_ptr<ConnectionDriver>& state) {
    return WeakConnection(state);
  }
};

WeakConnection weak_connection(const std::shared_ptr<ConnectionDriver>& state) {
  return HandleFactory::weak(state);
}

}  // namespace vorel::net::detail

namespace vorel::net {
namespace {

std::pair<SendStream, RecvStream> make_pair_of(const std::shared_ptr<detail::ConnRef>& conn,
                                               const std::shared_ptr<StreamState>& stream) {
  // Both halves share the connection and the stream state but get an owner each, so one half can
  // be dropped while the other stays in use.
  return {detail::HandleFactory::send(conn, stream), detail::HandleFactory::recv(conn, stream)};
}

}  // namespace

namespace {

using StreamResult = Result<std::shared_ptr<StreamState>>;

// Opens a stream of our own unless the peer's concurrent-stream limit is reached (nullopt).
std::optional<StreamResult> try_open_local_stream(detail::ConnectionDriver& st, bool bidi) {
  std::lock_guard lock(st.endpoint->mu);
  auto opened = st.core->open_stream(bidi);
  // A successful result holding a null stream means that no slot is free right now. It becomes
  // nullopt so that callers can tell waiting from failure; errors pass through below.
  if (opened && *opened == nullptr) return std::nullopt;
  return opened;
}

// Opens a stream of our own, waiting while the peer's concurrent-stream limit is reached.
runtime::Task<StreamResult> open_local_stream(std::shared_ptr<detail::ConnRef> ref, bool bidi) {
  // A reference into `ref`, which the coroutine frame owns by value, so it stays valid across
  // suspensions.
  auto& st = ref->state;
  for (;;) {
    if (auto opened = try_open_local_stream(*st, bidi)) co_return std::move(*opened);
    // The lock is not held between waking and the next attempt, so two tasks may wake for one free
    // slot; the loser goes round and waits again. Closing ends the wait too, and the next attempt
    // must then return an error, or this loop would spin.
    co_await st->streams_waiters.wait_until(st->endpoint->mu, [&st, bidi] {
      return st->is_closed() || st->core->streams_left(bidi) > 0;
    });
  }
}

// Takes the next stream the peer opened, if there is one (nullopt otherwise).
std::optional<StreamResult> try_accept_peer_stream(detail::ConnectionDriver& st, bool bidi) {
  std::lock_guard lock(st.endpoint->mu);
  // Looked at before the closed state: a stream still queued when the connection closes is handed
  // out, and the close error comes only once the queue is empty.
  if (auto stream = st.core->take_incoming(bidi)) {
    if (stream->closed) st.flush();  // its slot went back to the peer just now: announce it
    return stream;
  }
  if (st.is_closed()) return fail(st.closed_error());
  return std::nullopt;
}

// Takes the next stream the peer opened, waiting for one.
runtime::Task<StreamResult> accept_peer_stream(std::shared_ptr<detail::ConnRef> ref, bool bidi) {
  auto& st = ref->state;
  for (;;) {
    if (auto accepted = try_accept_peer_stream(*st, bidi)) co_return std::move(*accepted);
    co_await st->streams_waiters.wait_until(
        st->endpoint->mu, [&st, bidi] { return st->is_closed() || st->core->has_incoming(bidi); });
  }
}

using PairResult = Result<std::pair<SendStream, RecvStream>>;

// The stream pair of an attempt that did not have to wait.
std::optional<PairResult> pair_of(const std::shared_ptr<detail::ConnRef>& ref,
                                  std::optional<StreamResult> attempt) {
  // Two layers are unpacked here. An empty optional means the attempt would have to wait, an error
  // inside it means it failed for good, and only then does the double dereference reach the
  // stream.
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
  // One attempt and no waiter: nullopt leaves nothing registered, so the caller must arrange its
  // own retry.
  return pair_of(ref_, try_open_local_stream(*ref_->state, true));
}

std::optional<PairResult> Connection::try_accept_bi() {
  return pair_of(ref_, try_accept_peer_stream(*ref_->state, true));
}

// The check and the registration happen under one hold of the lock, so a stream arriving between
// them cannot be missed. The waiter list is shared with tasks waiting to open streams, so a call
// of `on_change` is a hint to be confirmed with try_accept_bi.
std::function<void()> Connection::when_incoming(std::function<void()> on_change) {
  auto& st = *ref_->state;
  auto waiter = std::make_shared<detail::PostingWaiter>(std::move(on_change));
  {
    std::lock_guard lock(st.endpoint->mu);
    if (st.core->has_incoming(true) || st.core->has_incoming(false) || st.is_closed()) {
      // There is already something to report, so the waiter never joins the list and the caller
      // gets a function with nothing to withdraw.
      waiter->complete(true);
      return [] {};
    }
    st.streams_waiters.add(waiter);
  }
  // The connection is held weakly, so keeping this function around does not keep the connection
  // open. The waiter is held strongly because it is what identifies the entry to remove.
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
  // A unidirectional stream of ours has no receiving side here, so only the send half is built;
  // accept_uni is the mirror image.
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
  auto& st = ref_->state;
  std::lock_guard lock(st->endpoint->mu);
  return st->core->max_datagram_size();
}

size_t Connection::datagram_send_buffer_space() const {
  auto& st = ref_->state;
  std::lock_guard lock(st->endpoint->mu);
  return st->core->datagram_send_space();
}

Status Connection::send_datagram(std::span<const uint8_t> data) {
  auto& st = ref_->state;
  std::lock_guard lock(st->endpoint->mu);
  // A refused datagram returns before the flush. Success means queued, not delivered: QUIC does
  // not retransmit lost datagrams.
  if (auto queued = st->core->queue_datagram(data); !queued) return queued;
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
      // Taken before the closed check, so datagrams still held by the core can be read after the
      // connection closed.
      if (auto datagram = st->core->take_datagram()) co_return std::move(*datagram);
      if (st->is_closed()) co_return fail(st->closed_error());
    }
    co_await st->datagram_waiters.wait_until(
        mu, [&st] { return st->is_closed() || st->core->has_datagram(); });
  }
}

Status Connection::close(uint64_t code, std::span<const uint8_t> reason) {
  // Rejected before anything changes, so a code that is too large leaves the connection open.
  if (code >= kVarintLimit) return fail(Error::invalid_argument("value too large for varint encoding"));
  auto ref = ref_;  // the coroutine must not depend on `this` once suspended
  auto& st = ref->state;
  std::lock_guard lock(st->endpoint->mu);
  st->close_application(code, reason, CloseKind::kLocallyClosed);
  return {};
}

void Connection::set_keep_alive(std::chrono::milliseconds interval) {
  auto& st = ref_->state;
  std::lock_guard lock(st->endpoint->mu);
  if (st->is_closed()) return;
  // The interval is a plain count of milliseconds here and is scaled to the core's unit: 5 s
  // arrives as 5000 and becomes 5000 * kMillisecond.
  st->core->set_keep_alive(detail::Duration(interval.count()) * detail::kMillisecond);
  st->flush();
}

runtime::Task<CloseCause> Connection::closed() {
  auto ref = ref_;  // the coroutine must not depend on `this` once suspended
  auto& st = ref->state;
  co_await st->state_waiters.wait_until(st->endpoint->mu, [&st] { return st->is_closed(); });
  std::lock_guard lock(st->endpoint->mu);
  // Relies on is_closed() implying that a cause is set. Closing is final, so the lock may be let
  // go between the wait and this read.
  co_return *st->core->cause();
}

std::optional<CloseCause> Connection::close_reason() const {
  std::lock_guard lock(ref_->state->endpoint->mu);
  // A cause the core may already hold is not shown before is_closed() is true, so this never names
  // a cause for a connection that is_alive() still reports as open.
  return ref_->state->is_closed() ? ref_->state->core->cause() : std::nullopt;
}

// These accessors return references into the core without taking the lock. They depend on the
// peer's identity and protocol staying as the handshake left them, and the references must not
// outlive the connection's state.
const EndpointId& Connection::remote_id() const { return ref_->state->core->remote_id(); }
const std::vector<uint8_t>& Connection::alpn() const { return ref_->state->core->alpn(); }
// The driver's address, so it identifies the connection only while its state exists; a later
// connection may be allocated at the same place.
const void* Connection::key() const { return ref_->state.get(); }

std::optional<SocketAddr> Connection::remote_address() const {
  std::lock_guard lock(ref_->state->endpoint->mu);
  return ref_->state->send_address();
}

namespace {

std::optional<std::string> relay_url_of(detail::ConnectionDriver& st) {
  std::string url;
  {
    std::lock_guard lock(st.endpoint->mu);
    const detail::RelayRoute* route = st.endpoint->routes.find(st.send_address());
    if (route == nullptr) return std::nullopt;
    // Copied while locked, because `route` points into a table guarded by the mutex.
    url = route->relay_url;
  }
  // A route without a URL of its own goes through the home relay. That is looked up after
  // unlocking, so the endpoint's lock is not held during the call into the relays.
  if (url.empty()) return st.endpoint->relays->home_url();
  return url;
}

}  // namespace

std::optional<std::string> Connection::relay_url() const { return relay_url_of(*ref_->state); }

std::optional<std::string> WeakConnection::relay_url() const {
  auto st = state_.lock();
  if (!st) return std::nullopt;
  return relay_url_of(*st);
}

PathStats Connection::stats() const {
  std::lock_guard lock(ref_->state->endpoint->mu);
  return ref_->state->core->stats();
}

bool WeakConnection::is_alive() const {
  auto st = state_.lock();
  // There are two ways not to be alive: the state is gone, or someone still holds it after the
  // close. The answer can be out of date as soon as the lock is released.
  if (!st) return false;
  std::lock_guard lock(st->endpoint->mu);
  return !st->is_closed();
}

std::optional<PathStats> WeakConnection::stats() const {
  auto st = state_.lock();
  if (!st) return std::nullopt;
  std::lock_guard lock(st->endpoint->mu);
  return st->core->stats();
}

std::optional<SocketAddr> WeakConnection::remote_address() const {
  auto st = state_.lock();
  if (!st) return std::nullopt;
  std::lock_guard lock(st->endpoint->mu);
  return st->send_address();
}

namespace {

// A null state ends the task at once with nullopt. Otherwise the by-value parameter lives in the
// coroutine frame and keeps the driver state through the wait, so the statistics can still be read
// after the last connection handle is dropped.
runtime::Task<std::optional<PathStats>> final_stats(std::shared_ptr<detail::ConnectionDriver> st) {
  if (!st) co_return std::nullopt;
  co_await st->state_waiters.wait_until(st->endpoint->mu, [&st] { return st->is_closed(); });
  std::lock_guard lock(st->endpoint->mu);
  co_return st->core->stats();
}

}  // namespace

runtime::Task<std::optional<PathStats>> WeakConnection::closed() const {
  // The state is taken now, not when the task first runs: by then it may be gone, and with it
  // the connection's final statistics.
  return final_stats(state_.lock());
}

}  // namespace vorel::net
