// Coroutines parked on a condition of state guarded by a std::mutex.
//
// `wait_until(mu, list, ready)` checks `ready()` under `mu` and parks on `list` if it does not
// hold; whoever changes the state calls `list.wake_all()` (with `mu` held) and the woken
// coroutines check again. Checking and parking happen under one lock, so no wake-up is lost.
// Thread safety: guarded by the mutex the caller passes.
#pragma once

#include <list>
#include <mutex>

#include "platform/runtime/detail/waiter.h"

namespace vorel::net::detail {

class WaitList {
 public:
  // REQUIRES: the guarding mutex held.
  void wake_all() {
    for (auto& waiter : std::exchange(waiters_, {})) waiter->complete(true);
  }
  bool empty() const { return waiters_.empty(); }
  // Parks a waiter that is not a coroutine; woken with the others. REQUIRES: the mutex held.
  void add(runtime::detail::WaiterPtr<bool> waiter) { waiters_.push_back(std::move(waiter)); }
  // Takes back a waiter parked with `add` that is no longer wanted. REQUIRES: the mutex held.
  void remove(const runtime::detail::WaiterPtr<bool>& waiter) { waiters_.remove(waiter); }

  // Returns once `ready()` holds, checked under `mu`; a wake-up for another reason parks again.
  // Cancellation: total; throws asio::system_error(operation_aborted).
  template <typename Ready>
  runtime::Task<void> wait_until(std::mutex& mu, Ready ready) {
    for (;;) {
      co_await runtime::detail::suspend<bool>(
          [&](runtime::detail::WaiterPtr<bool> waiter) {
            std::lock_guard lock(mu);
            if (ready()) {
              waiter->complete(true);
            } else {
              waiters_.push_back(std::move(waiter));
            }
          },
          [this, &mu](runtime::detail::WaiterPtr<bool> waiter) {
            std::lock_guard lock(mu);
            waiters_.remove(waiter);
            waiter->abort();
          });
      std::lock_guard lock(mu);
      if (ready()) co_return;
    }
  }

 private:
  std::list<runtime::detail::WaiterPtr<bool>> waiters_;
};

}  // namespace vorel::net::detail
