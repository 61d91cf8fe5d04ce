/*
 * Sleeping awaits a steady timer on the calling coroutine's own executor, so the wait blocks no
 * worker thread.
 */
#include "platform/runtime/time.h"

#include <asio/steady_timer.hpp>

namespace vorel::runtime {

Task<void> sleep_for(Duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<bool> sleep_for_value(Duration duration) {
  co_await sleep_for(duration);
  co_return true;
}

}  // namespace vorel::runtime
