#include "platform/runtime/blocking.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <memory>
#include <thread>

namespace vorel::runtime {
namespace {

struct BlockingPool {
  BlockingPool() : threads(blocking_threads()), slots(Semaphore::create(kBlockingQueueLimit)) {}
  asio::thread_pool threads;
  std::shared_ptr<Semaphore> slots;
};

// Deliberately leaked, as the runtime is: a job may still run while the process exits, and a
// pool destroyed then would wait for it.
BlockingPool& pool() {
  static BlockingPool* const the_pool = new BlockingPool();
  return *the_pool;
}

}  // namespace

size_t blocking_threads() {
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<size_t>(2 * cores, 4, 32);
}

namespace detail {

Task<SemaphorePermit> blocking_slot() {
  auto permit = co_await pool().slots->acquire();
  co_return std::move(*permit);  // the pool's semaphore is never closed
}

void post_blocking(std::move_only_function<void()> job) {
  asio::post(pool().threads, std::move(job));
}

}  // namespace detail

void spread(size_t count, size_t helpers, const std::function<void(size_t)>& work,
            const std::function<void()>& meanwhile) {
  struct Shared {
    const std::function<void(size_t)>* work;
    size_t count;
    std::atomic<size_t> next{0};
    std::mutex mutex;
    std::condition_variable all_done;
    size_t done = 0;  // guarded by mutex
  };
  auto shared = std::make_shared<Shared>();
  shared->work = &work;
  shared->count = count;
  // A helper that starts after the last call was taken touches neither `work` nor the caller.
  auto take_calls = [shared] {
    size_t ran = 0;
    for (size_t i; (i = shared->next.fetch_add(1)) < shared->count; ++ran) (*shared->work)(i);
    if (ran == 0) return;
    std::lock_guard lock(shared->mutex);
    shared->done += ran;
    if (shared->done == shared->count) shared->all_done.notify_one();
  };
  // The caller takes calls too, so without other work of its own one helper fewer will do.
  const size_t most_helpers = meanwhile ? count : (count > 0 ? count - 1 : 0);
  for (size_t h = 0; h < std::min(helpers, most_helpers); ++h) detail::post_blocking(take_calls);
  if (meanwhile) meanwhile();
  take_calls();
  std::unique_lock lock(shared->mutex);
  shared->all_done.wait(lock, [&] { return shared->done == shared->count; });
}

}  // namespace vorel::runtime
