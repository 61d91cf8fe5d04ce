// A bounded multi-producer, single-consumer channel with slot reservation.
//
// A sender first reserves a slot (`reserve`, waiting while the channel is full) and then sends on
// the returned `Permit`; dropping an unused permit gives the slot back. Reservations are granted
// in first-in first-out order. The channel closes for senders when the receiver closes it or is
// dropped; it ends for the receiver once every sender and permit is gone and the queue is empty.
//
// Thread safety: any thread; `Sender` may be copied to each producer.
#pragma once

#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/base/error.h"
#include "platform/runtime/detail/waiter.h"

namespace vorel::runtime {

template <typename T>
class Sender;
template <typename T>
class Receiver;
template <typename T>
class Permit;

namespace detail {

template <typename T>
struct ChannelState : std::enable_shared_from_this<ChannelState<T>> {
  explicit ChannelState(size_t capacity) : capacity(capacity) {}

  std::mutex mutex;
  const size_t capacity;
  std::deque<T> queue;                                      // guarded by mutex
  size_t reserved = 0;                                      // permits outstanding
  size_t senders = 0;                                       // live Sender handles
  bool closed = false;                                      // no more reservations
  std::list<WaiterPtr<std::optional<Permit<T>>>> reservers;  // FIFO
  WaiterPtr<std::optional<T>> receiver_waiter;

  bool has_free_slot() const { return queue.size() + reserved < capacity; }
  bool ended() const { return queue.empty() && reserved == 0 && (senders == 0); }

  // Hands free slots to waiting reservers, oldest first. REQUIRES: mutex held.
  void grant_free_slots();
  // Completes a parked receiver when the channel has ended. REQUIRES: mutex held.
  void wake_receiver_if_ended() {
    if (receiver_waiter && ended()) std::exchange(receiver_waiter, nullptr)->complete(std::nullopt);
  }
  // Fails every waiting reserver. REQUIRES: mutex held.
  void fail_reservers() {
    for (auto& waiter : std::exchange(reservers, {})) waiter->complete(std::nullopt);
  }
};

}  // namespace detail

// A reserved slot of a channel. Move-only; dropping it unused releases the slot.
template <typename T>
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
  Permit& operator=(Permit&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Permit() { release(); }

  // Sends `value` in the reserved slot. Never waits and never fails: the slot is already held.
  // A value sent after the receiver was dropped is discarded with the queue.
  void send(T value) {
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    --state->reserved;
    state->queue.push_back(std::move(value));
    if (state->receiver_waiter) {
      T front = std::move(state->queue.front());
      state->queue.pop_front();
      std::exchange(state->receiver_waiter, nullptr)->complete(std::move(front));
      state->grant_free_slots();
    }
  }

 private:
  friend struct detail::ChannelState<T>;
  friend class Sender<T>;
  explicit Permit(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    --state->reserved;
    state->grant_free_slots();
    state->wake_receiver_if_ended();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

namespace detail {

template <typename T>
void ChannelState<T>::grant_free_slots() {
  while (!closed && !reservers.empty() && has_free_slot()) {
    auto waiter = std::move(reservers.front());
    reservers.pop_front();
    ++reserved;
    // Completion cannot fail: cancelled waiters are removed from the list under the mutex first.
    waiter->complete(Permit<T>(this->shared_from_this()));
  }
}

}  // namespace detail

enum class TrySendError { kFull, kClosed };

template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { detach(); }

  // Waits for a free slot. Returns nullopt when the channel is closed.
  // Cancellation: total (no slot is held afterwards).
  Task<std::optional<Permit<T>>> reserve() const {
    auto state = state_;
    return detail::suspend<std::optional<Permit<T>>>(
        [state](detail::WaiterPtr<std::optional<Permit<T>>> waiter) {
          std::lock_guard lock(state->mutex);
          if (state->closed) {
            waiter->complete(std::nullopt);
          } else if (state->reservers.empty() && state->has_free_slot()) {
            ++state->reserved;
            waiter->complete(Permit<T>(state));
          } else {
            state->reservers.push_back(std::move(waiter));
          }
        },
        [state](detail::WaiterPtr<std::optional<Permit<T>>> waiter) {
          std::lock_guard lock(state->mutex);
          state->reservers.remove(waiter);
          waiter->abort();
        });
  }

  // Reserves a slot without waiting.
  std::expected<Permit<T>, TrySendError> try_reserve() const {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return std::unexpected(TrySendError::kClosed);
    if (!state_->reservers.empty() || !state_->has_free_slot()) {
      return std::unexpected(TrySendError::kFull);
    }
    ++state_->reserved;
    return Permit<T>(state_);
  }

  // Waits for a slot and sends. Returns false (dropping `value`) when the channel is closed.
  Task<bool> send(T value) const {
    auto permit = co_await reserve();
    if (!permit) co_return false;
    permit->send(std::move(value));
    co_return true;
  }

  std::expected<void, TrySendError> try_send(T value) const {
    auto permit = try_reserve();
    if (!permit) return std::unexpected(permit.error());
    permit->send(std::move(value));
    return {};
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  // Observer, for tests and diagnostics: reservations parked until a slot frees up. Read under
  // the channel's lock; it may have changed by the time the caller looks at it.
  size_t waiters() const {
    std::lock_guard lock(state_->mutex);
    return state_->reservers.size();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    attach();
  }
  void attach() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->senders;
    state_->wake_receiver_if_ended();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Waits for the next value; nullopt once the channel has ended.
  // Cancellation: total (no value is taken). One receive at a time.
  Task<std::optional<T>> recv() {
    auto state = state_;
    return detail::suspend<std::optional<T>>(
        [state](detail::WaiterPtr<std::optional<T>> waiter) { enroll_on(*state, std::move(waiter)); },
        [state](detail::WaiterPtr<std::optional<T>> waiter) { withdraw_from(*state, waiter); });
  }

  // The parts of `recv` for a waiter that is not a coroutine: `enroll` completes `waiter` with
  // the next value (at once when one is queued, or nullopt once the channel has ended);
  // `withdraw` takes it back unfulfilled and aborts it. One waiter at a time.
  void enroll(detail::WaiterPtr<std::optional<T>> waiter) { enroll_on(*state_, std::move(waiter)); }
  void withdraw(const detail::WaiterPtr<std::optional<T>>& waiter) { withdraw_from(*state_, waiter); }

  // Takes a value without waiting.
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    T front = std::move(state_->queue.front());
    state_->queue.pop_front();
    state_->grant_free_slots();
    return front;
  }

  // True once every sender and permit is gone and nothing is queued: recv would give nullopt.
  bool ended() const {
    std::lock_guard lock(state_->mutex);
    return state_->ended();
  }

  // Refuses further reservations; values already queued can still be received.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->fail_reservers();
  }

  size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

  // Observer, for tests and diagnostics: whether a receive is parked waiting for a value. Read
  // under the channel's lock; it may have changed by the time the caller looks at it.
  bool waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_waiter != nullptr;
  }

  // Observer, for tests and diagnostics: the senders' reservations parked until a slot frees
  // up, as `Sender::waiters` counts them. Read under the channel's lock; it may have changed
  // by the time the caller looks at it.
  size_t waiting_senders() const {
    std::lock_guard lock(state_->mutex);
    return state_->reservers.size();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  static void enroll_on(detail::ChannelState<T>& state, detail::WaiterPtr<std::optional<T>> waiter) {
    std::lock_guard lock(state.mutex);
    if (!state.queue.empty()) {
      T front = std::move(state.queue.front());
      state.queue.pop_front();
      state.grant_free_slots();
      waiter->complete(std::move(front));
    } else if (state.ended()) {
      waiter->complete(std::nullopt);
    } else {
      state.receiver_waiter = std::move(waiter);
    }
  }

  static void withdraw_from(detail::ChannelState<T>& state,
                            const detail::WaiterPtr<std::optional<T>>& waiter) {
    std::lock_guard lock(state.mutex);
    if (state.receiver_waiter == waiter) state.receiver_waiter = nullptr;
    waiter->abort();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Creates a channel holding at most `capacity` (> 0) values, queued or reserved.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace vorel::runtime
