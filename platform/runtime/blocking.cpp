#include "platform/runtime/blocking.h"

#include <algorithm>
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
}  // namespace vorel::runtime
