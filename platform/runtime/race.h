// Racing two tasks: wait for the first to finish, cancel the other, and keep every value that
// was produced. When both finish before the cancellation lands, both values are returned, so a
// race over two channel receives never loses an item.
#pragma once

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <optional>

#include "platform/runtime/task.h"

namespace vorel::runtime {

template <typename A, typename B>
struct RaceResult {
  std::optional<A> first;   // the value of the first task, if it finished
  std::optional<B> second;  // the value of the second task, if it finished
};

// Runs `a` and `b` concurrently until one finishes; the other is cancelled (terminal) and has
// finished unwinding when this returns. An exception of a task that finished (rather than being
// cancelled) propagates. Cancellation of the caller cancels both.
template <typename A, typename B>
Task<RaceResult<A, B>> race(Task<A> a, Task<B> b) {
  auto executor = co_await asio::this_coro::executor;
  auto [order, a_failure, a_value, b_failure, b_value] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(a), asio::experimental::deferred),
          asio::co_spawn(executor, std::move(b), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // The winner's failure is the one that counts; the loser normally fails with the cancellation.
  const bool a_won = order[0] == 0;
  if (a_won && a_failure) std::rethrow_exception(a_failure);
  if (!a_won && b_failure) std::rethrow_exception(b_failure);
  RaceResult<A, B> result;
  if (!a_failure) result.first.emplace(std::move(a_value));
  if (!b_failure) result.second.emplace(std::move(b_value));
  co_return result;
}

}  // namespace vorel::runtime
