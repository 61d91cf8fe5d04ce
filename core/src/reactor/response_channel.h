// The bounded way back of one server call: Python submits responses (already-framed bytes) on a
// `ResponseSender`; the call's writer task drains the `ResponseReceiver` onto the stream.
//
// The channel is bounded twice: by the number of responses queued or being written (items) and
// by their total size (bytes). Permits are returned only after the writer wrote the response,
// so a peer that stops reading slows the handler's sends to its reading speed.
// Thread safety: any thread; senders may be copied to several tasks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/src/reactor/call_stream.h"
#include "platform/base/error.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/semaphore.h"

namespace vorel::reactor {

class LazyWriter;

// The largest count of the bytes semaphore.
inline constexpr uint64_t kSemaphoreMaxPermits = 2305843009213693951ull;  // 2^61 - 1
inline constexpr size_t kResponseItemLimit = 256;
inline constexpr size_t kResponseByteLimit = 134217728;  // 128 MiB

enum class ResponseKind {
  kFrame,    // a response data frame; more may follow
  kTrailer,  // the call's last response
};

struct Response {
  ResponseKind kind;
  std::vector<uint8_t> bytes;  // one or more complete frames, written unchanged
};

// One item permit and the byte permits of one response; returned to the budget when dropped.
struct ResponseLease {
  runtime::SemaphorePermit item;
  runtime::SemaphorePermit bytes;
};

struct BudgetedResponse {
  Response response;
  ResponseLease lease;
};

using ResponseReceiver = runtime::Receiver<BudgetedResponse>;

struct ResponseBudget {
  std::shared_ptr<runtime::Semaphore> items;
  std::shared_ptr<runtime::Semaphore> bytes;
};

// A reserved place for one response of `count` bytes: a channel slot and its permits.
class ResponsePermit {
 public:
  // Hands `response` over (starting the call's writer if need be). Fails (dropping nothing but
  // the response) when its byte count differs from the reserved one.
  Status send(Response response) &&;
  size_t count() const { return count_; }

 private:
  friend class ResponseSender;
  ResponsePermit(runtime::Permit<BudgetedResponse> slot, ResponseLease lease, size_t count,
                 std::shared_ptr<LazyWriter> writer)
      : slot_(std::move(slot)), lease_(std::move(lease)), count_(count), writer_(std::move(writer)) {}
  runtime::Permit<BudgetedResponse> slot_;
  ResponseLease lease_;
  size_t count_;
  std::shared_ptr<LazyWriter> writer_;
};

class ResponseSender {
 public:
  // Waits for an item permit, `bytes` byte permits and a channel slot, in that order.
  // Fails at once for a count of 2^32 or more or above the byte limit, and when the writer is
  // gone. Cancellation: total (permits taken so far are returned).
  runtime::Task<Result<ResponsePermit>> reserve(size_t bytes) const;
  // `reserve` then `send`. Cancellation: total.
  runtime::Task<Status> send(Response response) const;
  // Sends without waiting when the budgets and a slot are free at once: nullopt means it would
  // have to wait (and `response` is left untouched); otherwise the send's outcome. With write
  // through enabled and nothing queued or being written, the bytes go straight to the stream.
  std::optional<Status> try_send(Response& response) const;

  // Lets `try_send` write to `stream` itself while the writer task has nothing to do, sparing
  // the hand-over to it; a trailer still reaches the writer, as an empty one, so that the call
  // ends the usual way. `trailer_written` is the writer's flag.
  void enable_write_through(std::shared_ptr<CallStreamWriter> stream,
                            std::shared_ptr<std::atomic<bool>> trailer_written);
  // The call's writer, started when a response first goes into the channel, or once every
  // copy of this sender is gone (so that it reports a call left without a trailer).
  void attach_writer(std::shared_ptr<LazyWriter> writer);

  size_t item_limit() const { return item_limit_; }
  size_t byte_limit() const { return byte_limit_; }

 private:
  friend Result<std::pair<ResponseSender, ResponseReceiver>> response_channel_with_limits(
      size_t, size_t);
  ResponseSender(runtime::Sender<BudgetedResponse> slots, std::shared_ptr<ResponseBudget> budget,
                 size_t item_limit, size_t byte_limit)
      : slots_(std::move(slots)), budget_(std::move(budget)), item_limit_(item_limit),
        byte_limit_(byte_limit) {}

  struct WriteThrough {
    std::shared_ptr<CallStreamWriter> stream;
    std::shared_ptr<std::atomic<bool>> trailer_written;
  };
  std::optional<Status> try_write_through(Response& response) const;

  // Starts the writer when the last sender copy is gone.
  struct SendersAlive {
    std::shared_ptr<LazyWriter> writer;
    ~SendersAlive();
  };

  // Declared first, so destroyed last: the channel's sender is gone when the writer starts.
  std::shared_ptr<SendersAlive> alive_;
  std::shared_ptr<LazyWriter> writer_;
  runtime::Sender<BudgetedResponse> slots_;
  std::shared_ptr<ResponseBudget> budget_;
  std::shared_ptr<const WriteThrough> write_through_;
  size_t item_limit_;
  size_t byte_limit_;
};

// Creates a response channel with `item_limit` slots and the two budgets. Errors
// (kInvalidArgument): "assertion failed: item_limit > 0", "assertion failed: byte_limit > 0",
// "assertion failed: byte_limit <= Semaphore::MAX_PERMITS".
Result<std::pair<ResponseSender, ResponseReceiver>> response_channel_with_limits(size_t item_limit,
                                                                                 size_t byte_limit);

}  // namespace vorel::reactor
