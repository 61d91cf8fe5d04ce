// Time on the runtime: sleeping, and bounding a task by a time-out.
#pragma once

#include <chrono>
#include <optional>
#include <type_traits>

#include "platform/runtime/race.h"
#include "platform/runtime/task.h"

namespace vorel::runtime {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// Suspends for `duration`. Cancellation: total.
Task<void> sleep_for(Duration duration);

// As `sleep_for`, yielding a value so that it can take part in a race.
Task<bool> sleep_for_value(Duration duration);

namespace detail {

// The racing machinery makes an empty value of what each task yields; a value that cannot be
// made empty (a Result of a connection, say) travels in an optional instead.
template <typename T>
Task<std::optional<T>> boxed(Task<T> task) {
  co_return co_await std::move(task);
}

}  // namespace detail

// Runs `task` for at most `limit`. Returns its value, or nullopt when the time ran out first, in
// which case `task` was cancelled (terminal) and has finished unwinding. An exception of `task`
// propagates. Cancellation of the caller cancels both.
template <typename T>
Task<std::optional<T>> with_timeout(Duration limit, Task<T> task) {
  if constexpr (std::is_default_constructible_v<T>) {
    auto outcome = co_await race(std::move(task), sleep_for_value(limit));
    co_return std::move(outcome.first);
  } else {
    auto outcome = co_await race(detail::boxed(std::move(task)), sleep_for_value(limit));
    if (!outcome.first) co_return std::nullopt;
    co_return std::move(*outcome.first);
  }
}

}  // namespace vorel::runtime
