// The suspension machinery shared by the runtime's primitives (channel, one-shot, semaphore).
//
// A primitive keeps, under its own mutex, a list of `Waiter`s: suspended coroutines waiting for a
// value. Completing a waiter posts its resumption to the coroutine's own executor, never inline,
// so a primitive can complete waiters while holding its mutex; a waiter completed while it is
// being enrolled returns its value without suspending at all. A waiter whose coroutine is
// cancelled (terminal cancellation, e.g. an abort or a lost race in a time-out) is handed to the
// primitive's cancel hook, which removes it from the list and completes it with
// `operation_aborted`; the coroutine then sees the usual `asio::system_error`.
//
// Every waiter completes exactly once: `complete` and `cancel` race on an atomic flag.
// Thread safety: any thread. The cancellation slot is only touched on the coroutine's executor.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <memory>
#include <system_error>
#include <utility>

#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"

namespace vorel::runtime::detail {

template <typename T>
class Waiter {
 public:
  virtual ~Waiter() = default;

  // Resumes the coroutine with `value`. Returns false when the waiter was already completed.
  bool complete(T value) { return finish({}, std::move(value)); }
  // Resumes the coroutine with `operation_aborted`.
  bool abort() { return finish(asio::error::operation_aborted, T{}); }

 protected:
  virtual void deliver(std::error_code error, T value) = 0;

 private:
  bool finish(std::error_code error, T value) {
    if (done_.exchange(true, std::memory_order_acq_rel)) return false;
    deliver(error, std::move(value));
    return true;
  }

  std::atomic<bool> done_{false};
};

template <typename T>
using WaiterPtr = std::shared_ptr<Waiter<T>>;

// The waiter `suspend` hands to a primitive. A value that arrives while `enroll` runs (the
// primitive had it at hand) is kept and returned without suspending the coroutine; one that
// arrives later resumes the coroutine through its executor.
template <typename T>
class SuspendedWaiter final : public Waiter<T> {
 public:
  using Outcome = std::pair<std::error_code, T>;
  using Resume = std::move_only_function<void(std::error_code, T)>;

  // The outcome delivered so far, if any; afterwards the waiter delivers nowhere.
  std::optional<Outcome> take_outcome() {
    std::lock_guard lock(mutex_);
    return std::exchange(outcome_, std::nullopt);
  }

  // Where a later outcome goes; if one arrived meanwhile, `resume` gets it at once.
  void attach(Resume resume) {
    std::unique_lock lock(mutex_);
    if (!outcome_) {
      resume_ = std::move(resume);
      return;
    }
    Outcome outcome = std::move(*outcome_);
    outcome_.reset();
    lock.unlock();
    resume(outcome.first, std::move(outcome.second));
  }

 private:
  void deliver(std::error_code error, T value) override {
    std::unique_lock lock(mutex_);
    if (!resume_) {
      outcome_.emplace(error, std::move(value));
      return;
    }
    Resume resume = std::move(resume_);
    lock.unlock();
    resume(error, std::move(value));
  }

  std::mutex mutex_;
  std::optional<Outcome> outcome_;  // guarded by mutex_
  Resume resume_;                   // guarded by mutex_
};

// Suspends the calling coroutine until the waiter handed to `enroll` is completed; when `enroll`
// completes it at once, the value is returned without suspending.
//   enroll(WaiterPtr<T>)     registers the waiter with the primitive (or completes it at once);
//   on_cancel(WaiterPtr<T>)  runs on cancellation; it must remove the waiter and call `abort()`.
// Throws asio::system_error(operation_aborted) when cancelled.
template <typename T, typename Enroll, typename OnCancel>
Task<T> suspend(Enroll enroll, OnCancel on_cancel) {
  auto waiter = std::make_shared<SuspendedWaiter<T>>();
  enroll(WaiterPtr<T>(waiter));
  if (auto outcome = waiter->take_outcome()) {
    if (outcome->first) throw asio::system_error(outcome->first);
    co_return std::move(outcome->second);
  }
  // Named, not built inside the co_await expression (see task.h).
  auto initiation = [waiter, on_cancel = std::move(on_cancel)](auto handler) mutable {
    using Handler = decltype(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      std::weak_ptr<SuspendedWaiter<T>> weak = waiter;
      slot.assign([weak, on_cancel = std::move(on_cancel)](asio::cancellation_type type) mutable {
        if (type == asio::cancellation_type::none) return;
        if (auto self = weak.lock()) on_cancel(WaiterPtr<T>(self));
      });
    }
    auto work = asio::make_work_guard(asio::get_associated_executor(handler, runtime::executor()));
    // Resumption is posted, never inline: primitives complete waiters with their mutex held.
    waiter->attach([handler = std::move(handler), work = std::move(work)](
                       std::error_code error, T value) mutable {
      auto executor = work.get_executor();
      asio::post(executor, [handler = std::move(handler), work = std::move(work), error,
                            value = std::move(value)]() mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.clear();
        Handler resumed = std::move(handler);
        work.reset();
        std::move(resumed)(error, std::move(value));
      });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::error_code, T)>(
      std::move(initiation), asio::use_awaitable);
}

}  // namespace vorel::runtime::detail
