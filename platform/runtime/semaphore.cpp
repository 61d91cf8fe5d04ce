/*
 * Hands out permits in arrival order under one mutex. A request takes its permits at once when
 * nobody is queued and enough are free; otherwise it waits in a list that grant_locked serves from
 * the front whenever permits come back or a queued waiter leaves. Dropping a SemaphorePermit feeds
 * its count back through add_permits, and close answers the whole queue with nullopt.
 */
#include "platform/runtime/semaphore.h"

namespace vorel::runtime {

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    // The permits held so far go back first; overwriting the fields would lose them.
    release();
    semaphore_ = std::move(other.semaphore_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

void SemaphorePermit::release() {
  if (!semaphore_) return;
  // Emptying the member makes a second release a no-op, and the local pointer keeps the semaphore
  // alive through add_permits.
  auto semaphore = std::move(semaphore_);
  semaphore->add_permits(std::exchange(count_, 0));
}

Task<std::optional<SemaphorePermit>> Semaphore::acquire(size_t count) {
  auto self = shared_from_this();
  using Value = std::optional<SemaphorePermit>;
  return detail::suspend<Value>(
      [self, count](detail::WaiterPtr<Value> waiter) {
        std::lock_guard lock(self->mutex_);
        if (self->closed_) {
          waiter->complete(std::nullopt);
        } else if (self->waiters_.empty() && self->available_ >= count) {
          self->available_ -= count;
          waiter->complete(SemaphorePermit(self, count));
        } else {
          self->waiters_.push_back({std::move(waiter), count});
        }
      },
      [self](detail::WaiterPtr<Value> waiter) {
        std::lock_guard lock(self->mutex_);
        self->waiters_.remove_if([&](const Pending& p) { return p.waiter == waiter; });
        waiter->abort();
        // The departed waiter may have been the head that held the others back.
        self->grant_locked();
      });
}

std::optional<SemaphorePermit> Semaphore::try_acquire(size_t count) {
  std::lock_guard lock(mutex_);
  // Free permits are not enough while others queue: a newcomer wanting 1 must not overtake a
  // waiter for 5.
  if (closed_ || !waiters_.empty() || available_ < count) return std::nullopt;
  available_ -= count;
  return SemaphorePermit(shared_from_this(), count);
}

void Semaphore::add_permits(size_t count) {
  std::lock_guard lock(mutex_);
  available_ += count;
  grant_locked();
}

void Semaphore::grant_locked() {
  // With 3 free and requests for 2, 2 and 1 queued, the first is granted and the loop stops at the
  // second, although the third would fit.
  while (!closed_ && !waiters_.empty() && waiters_.front().count <= available_) {
    Pending head = std::move(waiters_.front());
    waiters_.pop_front();
    available_ -= head.count;
    head.waiter->complete(SemaphorePermit(shared_from_this(), head.count));
  }
}

void Semaphore::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (auto& pending : std::exchange(waiters_, {})) pending.waiter->complete(std::nullopt);
}

bool Semaphore::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

size_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

size_t Semaphore::waiters() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace vorel::runtime
