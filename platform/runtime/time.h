// Time on the runtime: sleeping, and bounding a task by a time-out.
#pragma once

#include <chrono>
#include <optional>

#include "platform/runtime/race.h"
#include "platform/runtime/task.h"

namespace vorel::runtime {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// Suspends for `duration`. Cancellation: total.
Task<void> sleep_for(Duration duration);

// As `sleep_for`, yielding a value so that it can take part in a race.
Task<bool> sleep_for_value(Duration duration);

// Runs `task` for at most `limit`. Returns its value, or nullopt when the time ran out first, in
// which case `task` was cancelled (terminal) and has finished unwinding. An exception of `task`
// propagates. Cancellation of the caller cancels both.
template <typename T>
Task<std::optional<T>> with_timeout(Duration limit, Task<T> task) {
  auto outcome = co_await race(std::move(task), sleep_for_value(limit));
  co_return std::move(outcome.first);
}

}  // namespace vorel::runtime
