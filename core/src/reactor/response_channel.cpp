/*
 * Carries a call's responses to its writer under two budgets, one of responses and one of bytes. A
 * send takes an item permit, then byte permits, then a channel slot, and the permits travel with
 * the response as a lease that returns them when dropped. try_send can skip the channel and write
 * to the stream itself, provided it holds the whole item budget meanwhile. Senders that do queue
 * start the lazy writer first.
 */
#include "core/src/reactor/response_channel.h"

#include "core/src/reactor/response_writer.h"

namespace vorel::reactor {

Status ResponsePermit::send(Response response) && {
  // The lease holds byte permits for exactly count_ bytes: reserving 100 and sending 120 would put
  // 20 uncounted bytes in the channel.
  if (response.bytes.size() != count_) {
    return fail(Error::invalid_argument("response size differs from the reserved size"));
  }
  if (writer_) writer_->start();
  std::move(slot_).send(BudgetedResponse{std::move(response), std::move(lease_)});
  return {};
}

runtime::Task<Result<ResponsePermit>> ResponseSender::reserve(size_t bytes) const {
  // Refused before any wait, because a request larger than the whole budget could never be
  // granted. With a byte limit of 1000, 1001 bytes fail here, while 1000 bytes wait until no other
  // response holds byte permits.
  if (uint64_t(bytes) >= (uint64_t{1} << 32) || bytes > byte_limit_) {
    co_return fail(Error::invalid_argument("response exceeds the call's byte budget"));
  }
  // If a later step fails, the permits taken so far go back as these locals are destroyed.
  auto item = co_await budget_->items->acquire(1);
  if (!item) co_return fail(Error::closed("response budget closed"));
  auto byte_permits = co_await budget_->bytes->acquire(bytes);
  if (!byte_permits) co_return fail(Error::closed("response budget closed"));
  auto slot = co_await slots_.reserve();
  if (!slot) co_return fail(Error::closed("response channel closed"));
  co_return ResponsePermit(std::move(*slot), ResponseLease{std::move(*item), std::move(*byte_permits)},
                           bytes, writer_);
}

runtime::Task<Status> ResponseSender::send(Response response) const {
  auto permit = co_await reserve(response.bytes.size());
  if (!permit) co_return fail(permit.error());
  co_return std::move(*permit).send(std::move(response));
}

ResponseSender::SendersAlive::~SendersAlive() {
  // Does nothing if a send already started the writer or the trailer was reported directly.
  // Otherwise the writer finds the channel without senders and reports kNoTrailer.
  if (writer) writer->start();
}

void ResponseSender::attach_writer(std::shared_ptr<LazyWriter> writer) {
  alive_ = std::make_shared<SendersAlive>();
  alive_->writer = writer;
  writer_ = std::move(writer);
}

void ResponseSender::enable_write_through(std::shared_ptr<CallStreamWriter> stream,
                                          std::shared_ptr<std::atomic<bool>> trailer_written) {
  write_through_ = std::make_shared<const WriteThrough>(
      WriteThrough{std::move(stream), std::move(trailer_written)});
}

// REQUIRES: write_through_ is set, which try_send checks. On nullopt the response is unchanged and
// the item permits are back, so the caller can go on to queue it.
std::optional<Status> ResponseSender::try_write_through(Response& response) const {
  // Every item permit free: nothing is queued or being written, and nothing can be queued
  // behind our back until they are returned, so the stream's order stays the senders' order.
  auto all_items = budget_->items->try_acquire(item_limit_);
  if (!all_items) return std::nullopt;
  auto slot = slots_.try_reserve();  // the writer is still there to take the trailer
  if (!slot) return std::nullopt;
  const bool trailer = response.kind == ResponseKind::kTrailer;
  // Raised before the write, as the writer does: the client's next call may come back first.
  if (trailer) write_through_->trailer_written->store(true, std::memory_order_release);
  auto written = write_through_->stream->try_write_all(response.bytes);
  if (!written || !*written) {
    // Busy, full or failing: the channel's way, where the writer waits or reports the failure.
    if (trailer) write_through_->trailer_written->store(false, std::memory_order_release);
    return std::nullopt;
  }
  // An idle writer is settled here without ever spawning its task. For a running one, an empty
  // trailer goes into the reserved slot with one item permit split from the full set; it needs no
  // byte permits, as its bytes are already on the stream.
  if (trailer && !(writer_ && writer_->report_trailer_written())) {
    // The writer runs: the call ends when it takes the (empty) trailer.
    BudgetedResponse end{Response{ResponseKind::kTrailer, {}},
                         ResponseLease{all_items->split(1), runtime::SemaphorePermit()}};
    slot->send(std::move(end));
  }
  return Status{};
}

std::optional<Status> ResponseSender::try_send(Response& response) const {
  const size_t bytes = response.bytes.size();
  if (uint64_t(bytes) >= (uint64_t{1} << 32) || bytes > byte_limit_) {
    return fail(Error::invalid_argument("response exceeds the call's byte budget"));
  }
  if (write_through_) {
    if (auto written = try_write_through(response)) return written;
  }
  auto item = budget_->items->try_acquire(1);
  // A closed budget is final, so it is an error; one that is merely used up gives nullopt, and the
  // caller may wait with send instead.
  if (!item) return budget_->items->is_closed() ? std::optional<Status>(fail(Error::closed("response budget closed"))) : std::nullopt;
  auto byte_permits = budget_->bytes->try_acquire(bytes);
  if (!byte_permits) return std::nullopt;  // the item permit goes back as it is dropped
  auto slot = slots_.try_reserve();
  if (!slot) {
    if (slot.error() == runtime::TrySendError::kClosed) return fail(Error::closed("response channel closed"));
    return std::nullopt;
  }
  if (writer_) writer_->start();
  // The response is moved only here, past the last return of nullopt, so a caller told to wait
  // still has its bytes.
  slot->send(BudgetedResponse{std::move(response), ResponseLease{std::move(*item), std::move(*byte_permits)}});
  return Status{};
}

Result<std::pair<ResponseSender, ResponseReceiver>> response_channel_with_limits(
    size_t item_limit, size_t byte_limit) {
  if (item_limit == 0) return fail(Error::invalid_argument("assertion failed: item_limit > 0"));
  if (byte_limit == 0) return fail(Error::invalid_argument("assertion failed: byte_limit > 0"));
  if (uint64_t(byte_limit) > kSemaphoreMaxPermits) {
    return fail(Error::invalid_argument("assertion failed: byte_limit <= Semaphore::MAX_PERMITS"));
  }
  // There are as many slots as item permits, and an item permit is held until the write is done,
  // so the item budget normally runs out before the slots do.
  auto [slots, receiver] = runtime::channel<BudgetedResponse>(item_limit);
  auto budget = std::make_shared<ResponseBudget>(
      ResponseBudget{runtime::Semaphore::create(item_limit), runtime::Semaphore::create(byte_limit)});
  return std::pair{ResponseSender(std::move(slots), std::move(budget), item_limit, byte_limit),
                   std::move(receiver)};
}

}  // namespace vorel::reactor
