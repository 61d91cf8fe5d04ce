// A counting semaphore with multi-permit acquire, first-in first-out fairness and close.
//
// A waiter at the head of the queue that needs more permits than are free holds back the
// waiters behind it, so large acquires are not starved. Closing fails every waiter and every
// later acquire. Thread safety: any thread. Held by shared_ptr; permits keep it alive.
#pragma once

#include <algorithm>

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/runtime/detail/waiter.h"

namespace vorel::runtime {

class Semaphore;

// Permits taken from a semaphore; returned when dropped unless `forget()` was called.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept
      : semaphore_(std::move(other.semaphore_)), count_(std::exchange(other.count_, 0)) {}
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  ~SemaphorePermit() { release(); }

  size_t count() const { return count_; }
  // Moves `count` (at most `count()`) of the permits into a permit of their own.
  SemaphorePermit split(size_t count) {
    count = std::min(count, count_);
    count_ -= count;
    return SemaphorePermit(semaphore_, count);
  }
  // Keeps the permits taken: the semaphore's capacity shrinks by `count()`.
  void forget() {
    semaphore_.reset();
    count_ = 0;
  }

 private:
  friend class Semaphore;
  SemaphorePermit(std::shared_ptr<Semaphore> semaphore, size_t count)
      : semaphore_(std::move(semaphore)), count_(count) {}
  void release();

  std::shared_ptr<Semaphore> semaphore_;
  size_t count_ = 0;
};

class Semaphore : public std::enable_shared_from_this<Semaphore> {
 public:
  static std::shared_ptr<Semaphore> create(size_t permits) {
    return std::shared_ptr<Semaphore>(new Semaphore(permits));
  }

  // Waits until `count` permits are free (FIFO). nullopt when the semaphore is closed.
  // Cancellation: total (no permit is held afterwards).
  Task<std::optional<SemaphorePermit>> acquire(size_t count = 1);

  // Takes `count` permits without waiting; nullopt when not available or closed.
  std::optional<SemaphorePermit> try_acquire(size_t count = 1);

  void add_permits(size_t count);
  void close();
  bool is_closed() const;
  size_t available() const;
  // Observer, for tests and diagnostics: acquires queued for permits. Read under the
  // semaphore's lock; it may have changed by the time the caller looks at it.
  size_t waiters() const;

 private:
  struct Pending {
    detail::WaiterPtr<std::optional<SemaphorePermit>> waiter;
    size_t count;
  };

  explicit Semaphore(size_t permits) : available_(permits) {}
  // Grants permits to waiters at the head of the queue. REQUIRES: mutex_ held.
  void grant_locked();

  mutable std::mutex mutex_;
  size_t available_;            // guarded by mutex_
  bool closed_ = false;         // guarded by mutex_
  std::list<Pending> waiters_;  // guarded by mutex_; FIFO
};

}  // namespace vorel::runtime
