#include "core/src/reactor/response_channel.h"

namespace vorel::reactor {

Status ResponsePermit::send(Response response) && {
  if (response.bytes.size() != count_) {
    return fail(Error::invalid_argument("response size differs from the reserved size"));
  }
  std::move(slot_).send(BudgetedResponse{std::move(response), std::move(lease_)});
  return {};
}

runtime::Task<Result<ResponsePermit>> ResponseSender::reserve(size_t bytes) const {
  if (uint64_t(bytes) >= (uint64_t{1} << 32) || bytes > byte_limit_) {
    co_return fail(Error::invalid_argument("response exceeds the call's byte budget"));
  }
  auto item = co_await budget_->items->acquire(1);
  if (!item) co_return fail(Error::closed("response budget closed"));
  auto byte_permits = co_await budget_->bytes->acquire(bytes);
  if (!byte_permits) co_return fail(Error::closed("response budget closed"));
  auto slot = co_await slots_.reserve();
  if (!slot) co_return fail(Error::closed("response channel closed"));
  co_return ResponsePermit(std::move(*slot), ResponseLease{std::move(*item), std::move(*byte_permits)},
                           bytes);
}

runtime::Task<Status> ResponseSender::send(Response response) const {
  auto permit = co_await reserve(response.bytes.size());
  if (!permit) co_return fail(permit.error());
  co_return std::move(*permit).send(std::move(response));
}

std::optional<Status> ResponseSender::try_send(Response& response) const {
  const size_t bytes = response.bytes.size();
  if (uint64_t(bytes) >= (uint64_t{1} << 32) || bytes > byte_limit_) {
    return fail(Error::invalid_argument("response exceeds the call's byte budget"));
  }
  auto item = budget_->items->try_acquire(1);
  if (!item) return budget_->items->is_closed() ? std::optional<Status>(fail(Error::closed("response budget closed"))) : std::nullopt;
  auto byte_permits = budget_->bytes->try_acquire(bytes);
  if (!byte_permits) return std::nullopt;  // the item permit goes back as it is dropped
  auto slot = slots_.try_reserve();
  if (!slot) {
    if (slot.error() == runtime::TrySendError::kClosed) return fail(Error::closed("response channel closed"));
    return std::nullopt;
  }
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
  auto [slots, receiver] = runtime::channel<BudgetedResponse>(item_limit);
  auto budget = std::make_shared<ResponseBudget>(
      ResponseBudget{runtime::Semaphore::create(item_limit), runtime::Semaphore::create(byte_limit)});
  return std::pair{ResponseSender(std::move(slots), std::move(budget), item_limit, byte_limit),
                   std::move(receiver)};
}

}  // namespace vorel::reactor
