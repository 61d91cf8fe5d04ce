// The suspension machinery shared by the runtime's primitives (channel, one-shot, semaphore).
//
// A primitive keeps, under its own mutex, a list of `Waiter`s: suspended coroutines waiting for a
// value. Completing a waiter posts its resumption to the coroutine's own executor, never inline,
// so a primitive can complete waiters while holding its mutex. A waiter whose coroutine is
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
#include <asio/use_awaitable.hpp>
#include <atomic>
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

template <typename T, typename Handler>
class HandlerWaiter final : public Waiter<T>,
                            public std::enable_shared_from_this<HandlerWaiter<T, Handler>> {
 public:
  explicit HandlerWaiter(Handler handler)
      : handler_(std::move(handler)),
        work_(asio::get_associated_executor(handler_, runtime::executor())) {}

  // Connects the coroutine's cancellation slot to `on_cancel(waiter)`.
  template <typename OnCancel>
  void watch_cancellation(OnCancel on_cancel) {
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (!slot.is_connected()) return;
    std::weak_ptr<HandlerWaiter> weak = this->shared_from_this();
    slot.assign([weak, on_cancel = std::move(on_cancel)](asio::cancellation_type type) mutable {
      if (type == asio::cancellation_type::none) return;
      if (auto self = weak.lock()) on_cancel(WaiterPtr<T>(self));
    });
  }

 private:
  void deliver(std::error_code error, T value) override {
    auto executor = work_.get_executor();
    asio::post(executor, [self = this->shared_from_this(), error, value = std::move(value)]() mutable {
      auto slot = asio::get_associated_cancellation_slot(self->handler_);
      if (slot.is_connected()) slot.clear();
      Handler handler = std::move(self->handler_);
      self->work_.reset();
      std::move(handler)(error, std::move(value));
    });
  }

  Handler handler_;
  asio::executor_work_guard<asio::associated_executor_t<Handler, Executor>> work_;
};

// Suspends the calling coroutine until the waiter handed to `enroll` is completed.
//   enroll(WaiterPtr<T>)     registers the waiter with the primitive (or completes it at once);
//   on_cancel(WaiterPtr<T>)  runs on cancellation; it must remove the waiter and call `abort()`.
// Throws asio::system_error(operation_aborted) when cancelled.
template <typename T, typename Enroll, typename OnCancel>
Task<T> suspend(Enroll enroll, OnCancel on_cancel) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::error_code, T)>(
      [enroll = std::move(enroll), on_cancel = std::move(on_cancel)](auto handler) mutable {
        using Concrete = HandlerWaiter<T, std::decay_t<decltype(handler)>>;
        auto waiter = std::make_shared<Concrete>(std::move(handler));
        waiter->watch_cancellation(std::move(on_cancel));
        enroll(WaiterPtr<T>(waiter));
      },
      asio::use_awaitable);
}

}  // namespace vorel::runtime::detail
