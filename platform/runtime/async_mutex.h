// An asynchronous mutex: `lock()` suspends the coroutine instead of blocking the thread, and
// waiters are served in first-in first-out order. The guard unlocks when dropped.
// Thread safety: any thread.
#pragma once

#include <memory>
#include <optional>

#include "platform/runtime/semaphore.h"

namespace vorel::runtime {

class AsyncMutex {
 public:
  using Guard = SemaphorePermit;

  AsyncMutex() : semaphore_(Semaphore::create(1)) {}

  // Cancellation: total (the lock is not held afterwards).
  Task<Guard> lock() {
    auto permit = co_await semaphore_->acquire(1);
    co_return std::move(*permit);  // never closed, so always granted
  }
  std::optional<Guard> try_lock() { return semaphore_->try_acquire(1); }
  // Observer, for tests and diagnostics: coroutines queued for the lock. It may have changed by
  // the time the caller looks at it.
  size_t waiters() const { return semaphore_->waiters(); }
  // Observer, for tests and diagnostics: whether a guard holds the lock now. Read under the
  // semaphore's lock; it may have changed by the time the caller looks at it.
  bool locked() const { return semaphore_->available() == 0; }

 private:
  std::shared_ptr<Semaphore> semaphore_;
};

}  // namespace vorel::runtime
