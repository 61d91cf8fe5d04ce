// Time on the runtime: sleeping, and bounding a task by a time-out.
#pragma once

#include <asio/async_result.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>

#include "platform/runtime/task.h"

namespace vorel::runtime {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// Suspends for `duration`. Cancellation: total.
Task<void> sleep_for(Duration duration);

// Runs `task` for at most `limit`. Returns its value, or nullopt when the time ran out first, in
// which case `task` was cancelled (terminal) and has finished unwinding. An exception of `task`
// propagates. Cancellation of the caller cancels both.
template <typename T>
Task<std::optional<T>> with_timeout(Duration limit, Task<T> task) {
  auto executor = co_await asio::this_coro::executor;
  auto [order, task_failure, value, timer_failure] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(task), asio::experimental::deferred),
          asio::co_spawn(executor, sleep_for(limit), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (task_failure) std::rethrow_exception(task_failure);
    co_return std::optional<T>(std::move(value));
  }
  co_return std::nullopt;
}

}  // namespace vorel::runtime
