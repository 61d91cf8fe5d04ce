// Time on the runtime: sleeping, and bounding a task by a time-out.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/base/error.h"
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

// As `with_timeout` for a task that yields a Result: one flat Result, in which running out of
// time is an error like the task's own (kTimedOut with `timed_out_text`).
template <typename T>
Task<Result<T>> within(Duration limit, Task<Result<T>> task, std::string timed_out_text) {
  auto outcome = co_await with_timeout(limit, std::move(task));
  if (!outcome) co_return fail(Error::timed_out(std::move(timed_out_text)));
  co_return std::move(*outcome);
}

// True for the error `within` returns when the time ran out.
inline bool is_timed_out(const Error& error) { return error.kind() == ErrorKind::kTimedOut; }

}  // namespace vorel::runtime
