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

}  // namespace

Task<std::expected<FastPathReply, FastPathError>> unary_fast_path(
    connection::RpcConnection connection, pool::PoolKey key, std::vector<uint8_t> request_pair) {
  using Failure = std::unexpected<FastPathError>;
  if (request_pair.empty()) co_return Failure(empty_request());
  auto acquired = co_await connection.acquire_stream(std::move(key));
  if (!acquired) co_return Failure(acquired.error());
  LeaseInUse lease(std::move(*acquired));
  stream::CoreSendStream send = *lease.stream().send;
  if (auto written = co_await send.write_all(request_pair); !written) {
    co_return Failure(write_failure(written.error()));
  }
  co_return co_await finish_fast_path(lease.release());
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

}  // namespace vorel::exchange
