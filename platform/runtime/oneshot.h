// A one-shot channel: one value from one sender to one receiver.
//
// The receiver learns of a sender dropped without sending (nullopt); the sender learns of a
// receiver that is gone (`send` returns false) and can ask `is_closed()` before doing work.
// A value sent to a receiver that is dropped before taking it is destroyed with the channel,
// outside any lock: a value that must not be lost can give itself back from its destructor.
// Thread safety: any thread; each end is used by one owner at a time.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "platform/runtime/detail/waiter.h"
#include "platform/runtime/time.h"

namespace vorel::runtime {

namespace detail {
template <typename T>
struct OneShotState {
  std::mutex mutex;
  std::optional<T> value;             // guarded by mutex
  bool sender_done = false;           // sent or dropped
  bool receiver_gone = false;
  WaiterPtr<std::optional<T>> waiter;  // the parked receiver
};
}  // namespace detail

template <typename T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&&) noexcept = default;
  ~OneShotSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (state_->sender_done) return;
    state_->sender_done = true;
    if (state_->waiter) std::exchange(state_->waiter, nullptr)->complete(std::nullopt);
  }

  // Delivers `value`. Returns false when the receiver is gone or a value was sent before.
  bool send(T value) { return !try_send(std::move(value)).has_value(); }

  // Delivers `value`, or hands it back when it cannot be delivered (receiver gone, or a value
  // was sent before), so that the caller can offer it elsewhere.
  std::optional<T> try_send(T value) {
    std::lock_guard lock(state_->mutex);
    if (state_->sender_done || state_->receiver_gone) return value;
    state_->sender_done = true;
    if (state_->waiter) {
      std::exchange(state_->waiter, nullptr)->complete(std::move(value));
    } else {
      state_->value.emplace(std::move(value));
    }
    return std::nullopt;
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

  // Observer, for tests and diagnostics: whether the receiver is parked in `recv` or
  // `recv_until`. Read under the channel's lock; it may have changed by the time the caller
  // looks at it.
  bool receiver_waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiter != nullptr;
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state)
      : state_(std::move(state)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  ~OneShotReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
  }

  // Without waiting: the value, or nullopt inside when the sender is done without one; nullopt
  // when neither has happened yet.
  std::optional<std::optional<T>> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (state_->value) {
      std::optional<T> value(std::move(state_->value));
      state_->value.reset();
      return value;
    }
    if (state_->sender_done) return std::optional<T>();
    return std::nullopt;
  }

  // As recv, for at most until `deadline`: nullopt when the time ran out first (a value sent
  // later can still be received). Cheaper than racing recv against a sleep: no second task.
  // Cancellation: total.
  Task<std::optional<std::optional<T>>> recv_until(Clock::time_point deadline) {
    return recv_until_on(state_, deadline);
  }

  // Waits for the value; nullopt when the sender was dropped without sending.
  // Cancellation: total; the value, if it arrives later, can still be received.
  Task<std::optional<T>> recv() {
    auto state = state_;
    return detail::suspend<std::optional<T>>(
        [state](detail::WaiterPtr<std::optional<T>> waiter) {
          std::lock_guard lock(state->mutex);
          if (!complete_if_ready(*state, waiter)) state->waiter = std::move(waiter);
        },
        [state](detail::WaiterPtr<std::optional<T>> waiter) {
          std::lock_guard lock(state->mutex);
          if (state->waiter == waiter) state->waiter = nullptr;
          waiter->abort();
        });
  }

 private:
  // Completes `waiter` with the value, or with nullopt once the sender is done; false when it
  // has to wait. REQUIRES: state.mutex held.
  static bool complete_if_ready(detail::OneShotState<T>& state,
                                const detail::WaiterPtr<std::optional<T>>& waiter) {
    if (state.value) {
      std::optional<T> value(std::move(state.value));
      state.value.reset();
      waiter->complete(std::move(value));
      return true;
    }
    if (!state.sender_done) return false;
    waiter->complete(std::nullopt);
    return true;
  }

  // Static, with the state as a parameter: a member coroutine reads `this` only when first
  // resumed.
  static Task<std::optional<std::optional<T>>> recv_until_on(
      std::shared_ptr<detail::OneShotState<T>> state, Clock::time_point deadline) {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, deadline);
    auto parked = std::make_shared<detail::WaiterPtr<std::optional<T>>>();  // under state->mutex
    auto timed_out = std::make_shared<bool>(false);  // set under state->mutex before completing
    auto enroll = [state, timer, parked, timed_out](detail::WaiterPtr<std::optional<T>> waiter) {
      std::lock_guard lock(state->mutex);
      if (complete_if_ready(*state, waiter)) return;
      state->waiter = waiter;
      *parked = std::move(waiter);
      timer->async_wait([state, parked, timed_out](std::error_code error) {
        if (error) return;
        std::lock_guard lock(state->mutex);
        if (!*parked || state->waiter != *parked) return;  // the value came first
        *timed_out = true;
        std::exchange(state->waiter, nullptr)->complete(std::nullopt);
      });
    };
    auto cancel = [state](detail::WaiterPtr<std::optional<T>> waiter) {
      std::lock_guard lock(state->mutex);
      if (state->waiter == waiter) state->waiter = nullptr;
      waiter->abort();
    };
    // Built before the co_await (see task.h).
    auto waiting = detail::suspend<std::optional<T>>(std::move(enroll), std::move(cancel));
    std::optional<T> value = co_await std::move(waiting);
    timer->cancel();
    if (*timed_out) co_return std::nullopt;
    co_return std::optional<std::optional<T>>(std::move(value));
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace vorel::runtime
