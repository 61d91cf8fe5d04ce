// The two stream halves. Every operation takes the endpoint mutex for its bookkeeping and
// parks on the stream's wait lists when it must wait.
#include <asio/post.hpp>
#include <cstring>

#include "platform/net/connection.h"
#include "platform/net/detail/driver_state.h"
#include "platform/net/detail/posting_waiter.h"

namespace vorel::net {
namespace {

using detail::ConnectionDriver;
using detail::StreamState;
using detail::WaitableStream;

// QUIC variable-length integers carry 62 bits, so the largest code that can be sent is this limit
// minus one.
constexpr uint64_t kVarintLimit = uint64_t(1) << 62;

Error varint_error() { return Error::invalid_argument("value too large for varint encoding"); }

// True once nothing more can happen to the sent data: either the half is marked done, or the end
// was sent and every written byte is acknowledged. A queued but unsent end does not count.
bool send_finished(const StreamState& s) {
  return s.send_done || (s.fin_sent && s.acked >= s.written);
}

// Why the send half cannot take more data, if it cannot. REQUIRES: mu held.
std::optional<Error> send_refusal(const ConnectionDriver& conn, const StreamState& s) {
  // The peer's stop is tested before the closed connection, so a caller still learns the stop code
  // after the connection has ended.
  if (s.stop_code) return Error::closed("sending stopped by peer: error " + std::to_string(*s.stop_code));
  if (s.peer_stopped) return Error::closed("sending stopped by peer");
  if (s.fin_queued || s.send_reset || s.send_done) return detail::closed_stream();
  if (conn.is_closed()) return conn.closed_error();
  return std::nullopt;
}

// The most bytes a send half buffers before writers wait for acknowledgements.
uint64_t send_cap(const ConnectionDriver& conn) { return conn.core->send_buffer_limit(); }

// True when no further bytes can arrive, which is what lets a wait for more data end. REQUIRES: mu
// held.
bool cannot_grow(const ConnectionDriver& conn, const StreamState& s) {
  return s.fin_received || s.reset_code || s.recv_stopped || conn.is_closed();
}

}  // namespace

int64_t SendStream::id() const { return ref_->stream->id; }
int64_t RecvStream::id() const { return ref_->stream->id; }

runtime::Task<Status> SendStream::write_all(std::span<const uint8_t> data) {
  // The copy keeps the stream and connection reachable while the coroutine is suspended, even if
  // this SendStream is gone by then. The bytes behind `data` are not copied up front, so the
  // caller must keep them alive until completion.
  auto ref = ref_;
  WaitableStream& s = *ref->stream;
  ConnectionDriver& conn = *ref->conn->state;
  std::mutex& mu = conn.endpoint->mu;
  const uint64_t cap = send_cap(conn);
  for (;;) {
    {
      // The lock lives in an inner block so that it is released before the co_await; a suspended
      // coroutine may resume on another thread.
      std::lock_guard lock(mu);
      if (auto refusal = send_refusal(conn, s)) co_return fail(*refusal);
      uint64_t buffered = s.written - s.acked;
      if (buffered < cap) {
        // Takes what fits and leaves the rest for the next round: with a cap of 100, 70 bytes
        // unacknowledged and 50 to write, 30 go now and 20 wait. A write that fails later may
        // therefore have queued part of its data.
        size_t take = size_t(std::min<uint64_t>(data.size(), cap - buffered));
        detail::append_to_send(s, data.first(take));
        data = data.subspan(take);
        conn.flush();
        if (data.empty()) co_return Status{};
      }
    }
    // A refusal also ends the wait, otherwise a writer would hang after a reset or a closed
    // connection. The loop then checks everything again under the lock, since another writer may
    // have used the room first.
    co_await s.send_waiters.wait_until(mu, [&] {
      return s.written - s.acked < cap || send_refusal(conn, s).has_value();
    });
  }
}

runtime::Task<Status> SendStream::write_owned(SharedBytes data) {
  auto ref = ref_;
  WaitableStream& s = *ref->stream;
  ConnectionDriver& conn = *ref->conn->state;
  std::mutex& mu = conn.endpoint->mu;
  const uint64_t cap = send_cap(conn);
  auto fits = [&] {
    const uint64_t buffered = s.written - s.acked;
    return buffered + data.size() <= cap || buffered == 0;
  };
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (auto refusal = send_refusal(conn, s)) co_return fail(*refusal);
      if (fits()) {
        if (!data.empty()) detail::adopt_into_send(s, std::move(data));
        conn.flush();
        break;
      }
    }
    co_await s.send_waiters.wait_until(mu, [&] { return fits() || send_refusal(conn, s).has_value(); });
  }
  // Like write_all, the write ends once what it left unacknowledged fits the send buffer: the
  // peer's window still paces a writer of large vectors.
  co_await s.send_waiters.wait_until(
      mu, [&] { return s.written - s.acked <= cap || send_refusal(conn, s).has_value(); });
  std::lock_guard lock(mu);
  if (s.written - s.acked > cap) {
    if (auto refusal = send_refusal(conn, s)) co_return fail(*refusal);
  }
  co_return Status{};
}

std::optional<Status> SendStream::try_write_all(std::span<const uint8_t> data, bool then_finish) {
  return try_write_all({data}, then_finish);
}

std::optional<Status> SendStream::try_write_all(
    std::initializer_list<std::span<const uint8_t>> parts, bool then_finish) {
  WaitableStream& s = *ref_->stream;
  ConnectionDriver& conn = *ref_->conn->state;
  std::lock_guard lock(conn.endpoint->mu);
  if (auto refusal = send_refusal(conn, s)) return fail(*refusal);
  size_t size = 0;
  for (const auto& part : parts) size += part.size();
  if (s.written - s.acked + size > send_cap(conn)) return std::nullopt;
  for (const auto& part : parts) detail::append_to_send(s, part);
  if (then_finish) s.fin_queued = true;  // the end travels in the packet with the last bytes
  conn.flush();
  return Status{};
}

std::optional<Status> SendStream::try_write_all(std::span<const uint8_t> head, SharedBytes& body,
                                                std::span<const uint8_t> tail, bool then_finish) {
  WaitableStream& s = *ref_->stream;
  ConnectionDriver& conn = *ref_->conn->state;
  std::lock_guard lock(conn.endpoint->mu);
  if (auto refusal = send_refusal(conn, s)) return fail(*refusal);
  // A held body takes no memory of ours, and one that ends the stream has no later write to
  // pace: an empty buffer takes it whatever its size.
  const uint64_t buffered = s.written - s.acked;
  const uint64_t copied = head.size() + tail.size();
  const bool fits = buffered + copied + body.size() <= send_cap(conn) ||
                    (body.held() && then_finish && buffered == 0 && copied <= send_cap(conn));
  if (!fits) return std::nullopt;
  detail::append_to_send(s, head);
  if (!body.empty()) detail::adopt_into_send(s, std::move(body));
  detail::append_to_send(s, tail);
  if (then_finish) s.fin_queued = true;
  conn.flush();
  return Status{};
}

Status SendStream::finish() {
  WaitableStream& s = *ref_->stream;
  ConnectionDriver& conn = *ref_->conn->state;
  std::lock_guard lock(conn.endpoint->mu);
  // A peer that stopped reading has all it wanted: ending the stream is not an error then.
  if (s.peer_stopped && !s.fin_queued && !s.send_reset) return {};
  // A second finish() ends here with an error, because the queued end itself counts as a refusal.
  if (auto refusal = send_refusal(conn, s)) return fail(*refusal);
  s.fin_queued = true;
  conn.flush();
  return {};
}

Status SendStream::reset(uint64_t code) {
  if (code >= kVarintLimit) return fail(varint_error());
  WaitableStream& s = *ref_->stream;
  ConnectionDriver& conn = *ref_->conn->state;
  std::lock_guard lock(conn.endpoint->mu);
  // A reset is still possible after finish() while some bytes, or the end itself, are
  // unacknowledged or unsent.
  if (s.send_reset || send_finished(s)) return fail(detail::closed_stream());
  if (conn.is_closed()) return fail(conn.closed_error());
  conn.core->reset_stream(s, code);
  // Writers blocked on a full buffer, and callers of stopped(), wait on this same list and must
  // check their conditions again.
  s.send_waiters.wake_all();
  conn.flush();
  return {};
}

runtime::Task<Result<std::optional<uint64_t>>> SendStream::stopped() {
  auto ref = ref_;
  WaitableStream& s = *ref->stream;
  ConnectionDriver& conn = *ref->conn->state;
  std::mutex& mu = conn.endpoint->mu;
  co_await s.send_waiters.wait_until(mu, [&] {
    return s.stop_code || s.send_reset || send_finished(s) || conn.is_closed();
  });
  std::lock_guard lock(mu);
  // The order decides the answer: a peer's stop code wins, a stop without a code reads as 0, and
  // nullopt means that the half ended without a stop. Only a connection that closed before any of
  // these is an error.
  if (s.stop_code) co_return std::optional<uint64_t>(*s.stop_code);
  if (s.peer_stopped) co_return std::optional<uint64_t>(0);
  if (s.send_reset || send_finished(s)) co_return std::optional<uint64_t>();
  co_return fail(conn.closed_error());
}

Status SendStream::set_priority(int32_t priority) {
  WaitableStream& s = *ref_->stream;
  std::lock_guard lock(ref_->conn->state->endpoint->mu);
  if (s.send_reset || send_finished(s)) return fail(detail::closed_stream());
  s.priority = priority;
  return {};
}

Result<int32_t> SendStream::priority() const {
  WaitableStream& s = *ref_->stream;
  std::lock_guard lock(ref_->conn->state->endpoint->mu);
  if (s.send_reset || send_finished(s)) return fail(detail::closed_stream());
  return s.priority;
}

runtime::Task<Result<std::optional<std::vector<uint8_t>>>> RecvStream::read(size_t max_len) {
  auto ref = ref_;
  WaitableStream& s = *ref->stream;
  ConnectionDriver& conn = *ref->conn->state;
  std::mutex& mu = conn.endpoint->mu;
  for (;;) {
    {
      std::lock_guard lock(mu);
      // Buffered bytes come before any end or error, so data that arrived ahead of the end, a
      // reset or a closed connection is still delivered.
      if (!s.received.empty()) {
        auto out = s.received.take_up_to(max_len);
        // consume() accounts for the bytes taken, and its result tells whether there is something
        // to send because of it.
        if (conn.core->consume(s, out.size())) conn.flush();
        co_return std::optional(std::move(out));
      }
      // An empty optional marks the regular end of the stream, as distinct from the errors below.
      if (s.fin_received) co_return std::optional<std::vector<uint8_t>>();
      if (s.reset_code) {
        co_return fail(Error::closed("stream reset by peer: error " + std::to_string(*s.reset_code)));
      }
      if (s.recv_stopped) co_return fail(detail::closed_stream());
      if (conn.is_closed()) co_return fail(conn.closed_error());
    }
    co_await s.recv_waiters.wait_until(mu, [&] {
      return !s.received.empty() || s.fin_received || s.reset_code || s.recv_stopped ||
             conn.is_closed();
    });
  }
}

runtime::Task<Result<std::vector<uint8_t>>> RecvStream::read_to_end(size_t limit) {
  RecvStream self = *this;  // the coroutine must not depend on `this` once suspended
  std::vector<uint8_t> all;
  for (;;) {
    auto chunk = co_await self.read(64 * 1024);
    if (!chunk) co_return fail(chunk.error());
    if (!*chunk) co_return all;
    // Checked before appending, so `all` never exceeds the limit: with a limit of 100 and 90 held,
    // a chunk of 10 passes and 11 fails. On failure the bytes already read are lost to the caller.
    if (all.size() + (*chunk)->size() > limit) co_return fail(Error::protocol("the stream was too long"));
    all.insert(all.end(), (*chunk)->begin(), (*chunk)->end());
  }
}

bool RecvStream::try_read_exact(std::span<uint8_t> buf) {
  WaitableStream& s = *ref_->stream;
  ConnectionDriver& conn = *ref_->conn->state;
  std::lock_guard lock(conn.endpoint->mu);
  // Too few bytes leave the buffer untouched, so the caller can retry with the same span. False
  // does not tell whether more can still come; peer_done() helps with that.
  if (s.recv_stopped || s.received.size() < buf.size()) return false;
  s.received.take(buf);
  if (conn.core->consume(s, buf.size())) conn.flush();
  return true;
}

ByteBlock RecvStream::try_take_block(size_t max) {
  WaitableStream& s = *ref_->stream;
  ConnectionDriver& conn = *ref_->conn->state;
  std::lock_guard lock(conn.endpoint->mu);
  if (s.recv_stopped) return {};
  ByteBlock block = s.received.take_front_block(max);
  if (block.size > 0 && conn.core->consume(s, block.size)) conn.flush();
  return block;
}

// Copies without consuming: the bytes remain for a later read, and no consume() call is made for
// them.
bool RecvStream::try_peek(size_t offset, std::span<uint8_t> buf) const {
  WaitableStream& s = *ref_->stream;
  std::lock_guard lock(ref_->conn->state->endpoint->mu);
  if (s.recv_stopped || s.received.size() < offset + buf.size()) return false;
  s.received.peek(offset, buf);
  return true;
}

size_t RecvStream::buffered() const {
  std::lock_guard lock(ref_->conn->state->endpoint->mu);
  return ref_->stream->received.size();
}

uint64_t RecvStream::flow_window() const {
  const TransportConfig& transport = ref_->conn->state->endpoint->transport;
  // Both limits apply to one stream's data, so the smaller governs: 1 MiB per stream under a 512
  // KiB connection window gives 512 KiB.
  return std::min(transport.stream_receive_window, transport.receive_window);
}

runtime::Task<bool> RecvStream::wait_beyond(size_t n) {
  auto ref = ref_;  // the coroutine must not depend on `this` once suspended
  WaitableStream& s = *ref->stream;
  ConnectionDriver& conn = *ref->conn->state;
  co_await s.recv_waiters.wait_until(conn.endpoint->mu, [&] {
    return s.received.size() > n || cannot_grow(conn, s);
  });
  std::lock_guard lock(conn.endpoint->mu);
  // The wait may have ended because nothing more can come, so the size is tested again: for n =
  // 10, exactly 10 bytes and a received end give false.
  co_return !s.recv_stopped && s.received.size() > n;
}

void RecvStream::when_beyond(size_t n, std::function<void()> on_change) {
  WaitableStream& s = *ref_->stream;
  ConnectionDriver& conn = *ref_->conn->state;
  std::lock_guard lock(conn.endpoint->mu);
  if (s.received.size() > n || cannot_grow(conn, s)) {
    // Posted, not called, because the endpoint mutex is held here and a callback using the stream
    // would lock it again and deadlock.
    asio::post(runtime::executor(), std::move(on_change));
    return;
  }
  // Registered under the same lock as the check above, so no arrival can slip between the two.
  s.recv_waiters.add(std::make_shared<detail::PostingWaiter>(std::move(on_change)));
}

// Says nothing about the buffer: bytes may still be waiting to be read when this is true.
bool RecvStream::peer_done() const {
  WaitableStream& s = *ref_->stream;
  ConnectionDriver& conn = *ref_->conn->state;
  std::lock_guard lock(conn.endpoint->mu);
  return s.fin_received || s.reset_code.has_value() || s.closed || conn.is_closed();
}

Status RecvStream::stop(uint64_t code) {
  if (code >= kVarintLimit) return fail(varint_error());
  WaitableStream& s = *ref_->stream;
  ConnectionDriver& conn = *ref_->conn->state;
  std::lock_guard lock(conn.endpoint->mu);
  if (s.recv_stopped || s.recv_at_end() || s.reset_code) return fail(detail::closed_stream());
  if (conn.is_closed()) return fail(conn.closed_error());
  conn.core->stop_receiving(s, code);
  // Readers parked in read() or wait_beyond() would otherwise not notice that the half was
  // stopped.
  s.recv_waiters.wake_all();
  conn.flush();
  return {};
}

}  // namespace vorel::net

namespace vorel::net::detail {

// Dropping the send half without finish() still ends the stream in the regular way, with what was
// written. A half already ended, reset or stopped is left alone. Takes the endpoint mutex, so the
// last reference must not be released while holding it.
SendRef::~SendRef() {
  WaitableStream& s = *stream;
  ConnectionDriver& st = *conn->state;
  std::lock_guard lock(st.endpoint->mu);
  if (s.has_send && !s.fin_queued && !s.send_reset && !s.send_done && !s.stop_code &&
      !st.is_closed()) {
    s.fin_queued = true;
    st.flush();
  }
}

// Gives up the receiving side and flushes only if that left something to send. The endpoint mutex
// must not be held here either.
RecvRef::~RecvRef() {
  WaitableStream& s = *stream;
  ConnectionDriver& st = *conn->state;
  std::lock_guard lock(st.endpoint->mu);
  if (s.has_recv && st.core->release_receiving(s)) st.flush();
}

}  // namespace vorel::net::detail
