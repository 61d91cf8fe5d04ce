// A doorbell: one coroutine waits until somebody rings. A ring with nobody waiting is kept, so
// that the next wait returns at once; several rings before a wait count as one.
//
// It lets a coroutine watch several sources without a task per source: each source rings after
// it changed, and the waiter looks at every source (without waiting) before it waits again.
// Thread safety: any thread; one waiter at a time.
#pragma once

#include <memory>
#include <mutex>

#include "platform/runtime/detail/waiter.h"

namespace vorel::runtime {

class Doorbell {
 public:
  void ring() {
    std::lock_guard lock(state_->mutex);
    if (state_->waiter) {
      std::exchange(state_->waiter, nullptr)->complete(true);
    } else {
      state_->rung = true;
    }
  }

  // Returns once the bell was rung after the previous wait returned. Cancellation: total.
  Task<void> wait() { return wait_on(state_); }

  // Observer, for tests and diagnostics: whether a wait is parked until the next ring. Read
  // under the bell's lock; it may have changed by the time the caller looks at it.
  bool waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiter != nullptr;
  }

 private:
  struct State {
    std::mutex mutex;
    bool rung = false;                    // guarded by mutex
    detail::WaiterPtr<bool> waiter;       // guarded by mutex
  };

  static Task<void> wait_on(std::shared_ptr<State> state) {
    auto enroll = [state](detail::WaiterPtr<bool> waiter) {
      std::lock_guard lock(state->mutex);
      if (std::exchange(state->rung, false)) {
        waiter->complete(true);
      } else {
        state->waiter = std::move(waiter);
      }
    };
    auto cancel = [state](detail::WaiterPtr<bool> waiter) {
      std::lock_guard lock(state->mutex);
      if (state->waiter == waiter) state->waiter = nullptr;
      waiter->abort();
    };
    // Built before the co_await (see task.h).
    auto waiting = detail::suspend<bool>(std::move(enroll), std::move(cancel));
    co_await std::move(waiting);
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vorel::runtime
