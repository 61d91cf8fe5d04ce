#include "core/src/lib/exchange/call_exchange.h"

#include "core/src/framing/frame.h"
#include "core/src/lib/connection/connection_pool.h"
#include "platform/runtime/spawn.h"

namespace vorel::exchange {

using runtime::Task;

namespace {

// Discards the lease unless the exchange reached its trailer: an abandoned exchange (failure or
// cancellation) may leave frames on the stream.
class LeaseInUse {
 public:
  explicit LeaseInUse(connection::StreamLease lease) : lease_(std::move(lease)) {}
  LeaseInUse(const LeaseInUse&) = delete;
  ~LeaseInUse() {
    if (!completed_) lease_.discard();
  }
  connection::SharedStreamPair& stream() { return lease_.stream(); }
  void complete() { completed_ = true; }
  // Hands the lease on to the next step of the exchange, which guards it from then on.
  connection::StreamLease release() {
    completed_ = true;
    return std::move(lease_);
  }

 private:
  connection::StreamLease lease_;
  bool completed_ = false;
};

Error write_failure(const Error& error) {
  return Error::io("unary_fast_path: write_all failed: " + error.display());
}

Error empty_request() { return Error::invalid_argument("unary_fast_path: request_pair is empty"); }

// The fast path from a leased stream on: writes the request, then reads the reply.
Task<std::expected<FastPathReply, FastPathError>> fast_path_on(connection::StreamLease acquired,
                                                                std::vector<uint8_t> request_pair) {
  LeaseInUse lease(std::move(acquired));
  stream::CoreSendStream send = *lease.stream().send;
  if (auto written = co_await send.write_all(request_pair); !written) {
    co_return std::unexpected<FastPathError>(write_failure(written.error()));
  }
  co_return co_await finish_fast_path(lease.release());
}

}  // namespace

Task<std::expected<FastPathReply, FastPathError>> unary_fast_path(
    connection::RpcConnection connection, pool::PoolKey key, std::vector<uint8_t> request_pair) {
  using Failure = std::unexpected<FastPathError>;
  if (request_pair.empty()) co_return Failure(empty_request());
  auto acquired = co_await connection.acquire_stream(std::move(key));
  if (!acquired) co_return Failure(acquired.error());
  co_return co_await fast_path_on(std::move(*acquired), std::move(request_pair));
}

std::optional<std::expected<connection::StreamLease, FastPathError>> try_start_fast_path(
    const connection::RpcConnection& connection, const pool::PoolKey& key,
    const std::vector<uint8_t>& request_pair) {
  using Failure = std::unexpected<FastPathError>;
  if (request_pair.empty()) return Failure(empty_request());
  auto acquired = connection.try_acquire_idle_stream(key);
  if (!acquired) return std::nullopt;
  auto written = acquired->stream().send->try_write_all(request_pair);
  if (!written) {
    // The stream is fine, only busy or full: back to the pool untouched, and the caller waits.
    return std::nullopt;
  }
  LeaseInUse lease(std::move(*acquired));
  if (!*written) return Failure(write_failure(written->error()));
  return lease.release();
}

namespace {

// Applies one frame of the reply; true once the trailer has come.
bool take_reply_frame(FastPathReply& reply, bool& retained, std::vector<uint8_t> payload,
                      uint8_t flags) {
  if (flags & framing::FLAG_TRAILER) {
    reply.trailer = std::move(payload);
    return true;
  }
  if ((flags & framing::FLAG_NOT_RESPONSE) || retained) return false;
  reply.response = std::move(payload);
  reply.response_flags = flags;
  retained = true;
  return false;
}

// Reads the rest of the reply with the three-read path, from what was taken so far.
Task<FastPathOutcome> finish_from(connection::StreamLease acquired, FastPathReply reply,
                                  bool retained) {
  using Failure = std::unexpected<FastPathError>;
  LeaseInUse lease(std::move(acquired));
  stream::CoreRecvStream recv = *lease.stream().recv;
  for (;;) {
    auto frame = co_await recv.read_frame(framing::MAX_FRAME_SIZE, framing::FrameReader::kCallStream);
    if (!frame) co_return Failure(Error::io("unary_fast_path: read failed before trailer"));
    if (take_reply_frame(reply, retained, std::move(frame->payload), frame->flags)) break;
  }
  // At a call boundary the stream goes back to the pool, unless the peer has ended its side
  // (a peer that finishes each stream after its trailer): such a stream could carry no more.
  if (!recv.peer_done()) lease.complete();
  co_return reply;
}

}  // namespace

Task<std::expected<FastPathReply, FastPathError>> finish_fast_path(
    connection::StreamLease acquired) {
  return finish_from(std::move(acquired), FastPathReply{}, false);
}

std::shared_ptr<ParkedFrames> park_fast_path(connection::StreamLease lease,
                                             std::function<void(FastPathOutcome)> done) {
  struct Exchange {
    std::optional<LeaseInUse> lease;
    FastPathReply reply;
    bool retained = false;
    std::function<void(FastPathOutcome)> done;
  };
  auto exchange = std::make_shared<Exchange>();
  exchange->lease.emplace(std::move(lease));
  exchange->done = std::move(done);
  stream::CoreRecvStream recv = *exchange->lease->stream().recv;
  ParkedFrames::Handlers handlers;
  handlers.on_frame = [exchange](GatheredBytes payload, uint8_t flags) {
    return take_reply_frame(exchange->reply, exchange->retained, std::move(payload).join(), flags);
  };
  handlers.on_complete = [exchange, recv] {
    if (!recv.peer_done()) exchange->lease->complete();
    exchange->lease.reset();
    exchange->done(std::move(exchange->reply));
  };
  handlers.on_give_up = [exchange] {
    auto rest =
        finish_from(exchange->lease->release(), std::move(exchange->reply), exchange->retained);
    exchange->lease.reset();
    runtime::spawn(
        [](Task<FastPathOutcome> rest, std::function<void(FastPathOutcome)> done) -> Task<void> {
          done(co_await std::move(rest));
        }(std::move(rest), std::move(exchange->done)));
  };
  handlers.on_stop = [exchange] { exchange->lease.reset(); };  // discarded mid-exchange
  return ParkedFrames::start(std::move(recv), framing::MAX_FRAME_SIZE, std::move(handlers));
}

FastPathWait::FastPathWait(connection::RpcConnection connection, pool::PoolKey key,
                           std::vector<uint8_t> request_pair,
                           std::function<void(FastPathOutcome)> done)
    : connection_(std::move(connection)),
      key_(std::move(key)),
      request_(std::move(request_pair)),
      done_(std::move(done)) {}

std::shared_ptr<FastPathWait> FastPathWait::start(connection::RpcConnection connection,
                                                  pool::PoolKey key,
                                                  std::vector<uint8_t> request_pair,
                                                  std::function<void(FastPathOutcome)> done) {
  auto self = std::make_shared<FastPathWait>(std::move(connection), std::move(key),
                                             std::move(request_pair), std::move(done));
  std::lock_guard lock(self->mutex_);
  if (self->request_.empty()) {
    self->done_(std::unexpected<FastPathError>(empty_request()));
    return self;
  }
  // The wake is posted, never run here: it finds the waiter stored under the lock.
  self->waiter_ = self->connection_.wait_for_stream(
      self->key_, [self](connection::StreamWake wake) { self->woken(std::move(wake)); });
  if (!self->waiter_) self->run_task_locked(std::nullopt);
  return self;
}

void FastPathWait::woken(connection::StreamWake wake) {
  std::lock_guard lock(mutex_);
  waiter_.reset();
  if (stopped_) return;  // a stream handed over goes back to the pool untouched
  if (auto* error = std::get_if<pool::AcquireError>(&wake.wake)) {
    done_(std::unexpected<FastPathError>(*error));
    return;
  }
  if (auto* retry = std::get_if<pool::detail::RetryToken<connection::SharedStreamPair>>(&wake.wake)) {
    retry->consume();  // acted on: the task goes round the acquire again
    run_task_locked(std::nullopt);
    return;
  }
  auto& lease = std::get<connection::StreamLease>(wake.wake);
  auto written = lease.stream().send->try_write_all(request_);
  if (!written) {  // the stream cannot take the request at once: the task writes it
    run_task_locked(std::move(lease));
    return;
  }
  if (!*written) {
    lease.discard();
    done_(std::unexpected<FastPathError>(write_failure(written->error())));
    return;
  }
  reply_ = park_fast_path(std::move(lease), done_);
}

void FastPathWait::run_task_locked(std::optional<connection::StreamLease> lease) {
  auto rest = lease ? fast_path_on(std::move(*lease), request_)
                    : unary_fast_path(connection_, key_, request_);
  task_ = runtime::spawn(
      [](Task<FastPathOutcome> rest, std::function<void(FastPathOutcome)> done) -> Task<void> {
        done(co_await std::move(rest));
      }(std::move(rest), done_));
}

void FastPathWait::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  if (waiter_) waiter_->cancel();
  waiter_.reset();
  if (reply_) reply_->stop();
  if (task_) task_->abort();
}

}  // namespace vorel::exchange
