// A connection's pool of reusable bidirectional streams.
//
// Calls lease a stream by key (absent: the shared pool; a session's 4-byte key: that session's
// pool), carry one call on it and return it at the call boundary, so the next call reuses it
// without opening a stream. Each key has a maximum of open streams (idle, leased or being
// opened); callers at the maximum wait in first-in first-out order until a stream is returned
// (handed straight to the oldest live waiter) or a slot is freed (the waiter retries), up to one
// deadline per acquire. Idle streams are reused last in, first out.
//
// The pool knows nothing of frames or calls: `Stream` is whatever the factory opens (the pair
// of stream halves for a connection; plain values in tests). Nothing a waiter was sent is lost:
// a hand-off or retry that reaches a waiter which gave up passes itself on from its destructor.
//
// Thread safety: any thread. The pool lock is never held across a wait, and streams are never
// destroyed under it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/src/pool/acquire_error.h"
#include "core/src/pool/pool_key.h"
#include "platform/base/error.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/spawn.h"
#include "platform/runtime/time.h"

namespace vorel::pool {

template <typename Stream>
using StreamFactory = std::function<runtime::Task<Result<Stream>>()>;

// Whether an idle stream can still carry a call (say, its peer has not ended it). A stream
// found unusable when taken from the idle list is closed and its slot freed.
template <typename Stream>
using ReuseCheck = std::function<bool(const Stream&)>;

template <typename Stream>
class StreamHandle;

namespace detail {

template <typename Stream>
struct PoolInner;

// "A slot was freed: go round the acquire loop again." Forwarded to the next waiter when the
// waiter it was sent to is gone before taking it.
template <typename Stream>
class RetryToken {
 public:
  RetryToken(std::weak_ptr<PoolInner<Stream>> pool, PoolKey key)
      : pool_(std::move(pool)), key_(std::move(key)) {}
  RetryToken(RetryToken&& other) noexcept
      : pool_(std::move(other.pool_)), key_(std::move(other.key_)) {}
  RetryToken& operator=(RetryToken&&) = delete;
  ~RetryToken() {
    if (auto pool = pool_.lock()) pool->forward_retry(key_);
  }
  // The waiter acts on the retry; nothing to forward.
  void consume() { pool_.reset(); }

 private:
  std::weak_ptr<PoolInner<Stream>> pool_;
  PoolKey key_;
};

// A returned stream handed to a waiter (as a ready lease), or a retry.
template <typename Stream>
using WakeSignal = std::variant<StreamHandle<Stream>, RetryToken<Stream>>;

}  // namespace detail

// What a waiter without a task is woken with: a hand-off, a retry (go round the acquire again),
// or POOL_FULL at its deadline or POOL_CLOSED when the pool went away.
template <typename Stream>
using ParkedWake = std::variant<StreamHandle<Stream>, detail::RetryToken<Stream>, AcquireError>;

// A waiter that costs no task while it waits. Whoever wakes it first (a hand-off, a retry, its
// deadline, the pool's end) claims it, and its continuation then runs posted to the runtime,
// never under a lock nor on the waker's stack. Cancelling withdraws it.
template <typename Stream>
class ParkedWaiter {
 public:
  ParkedWaiter(std::function<void(ParkedWake<Stream>)> wake, runtime::Clock::time_point deadline)
      : deadline_(deadline), wake_(std::move(wake)) {}

  // Withdraws the waiter; false when it was woken (or withdrawn) before.
  bool cancel() { return claim(); }
  // Woken or withdrawn.
  bool is_closed() const { return claimed_.load(); }

 private:
  friend struct detail::PoolInner<Stream>;
  bool claim() { return !claimed_.exchange(true); }
  // REQUIRES: claim() returned true.
  void deliver(ParkedWake<Stream> outcome) {
    runtime::post([wake = std::move(wake_), outcome = std::move(outcome)]() mutable {
      wake(std::move(outcome));
    });
  }

  const runtime::Clock::time_point deadline_;
  std::function<void(ParkedWake<Stream>)> wake_;
  std::atomic<bool> claimed_{false};
};

namespace detail {

// A queued acquire: a task waiting on its channel, or a waiter without a task.
template <typename Stream>
using Waiter = std::variant<runtime::OneShotSender<WakeSignal<Stream>>,
                            std::shared_ptr<ParkedWaiter<Stream>>>;

// A waiter without a task that was claimed under the pool lock, and what it is to be given
// once the lock is released.
template <typename Stream>
struct ParkedDelivery {
  std::shared_ptr<ParkedWaiter<Stream>> waiter;
  std::optional<ParkedWake<Stream>> outcome;
};

template <typename Stream>
struct SubPool {
  std::vector<Stream> idle;  // LIFO
  std::deque<Waiter<Stream>> waiters;  // FIFO
  size_t open_count = 0;     // idle + leased + being opened
  size_t maximum = 0;        // informational: the key's maximum at the last acquire
};

template <typename Stream>
struct PoolInner : std::enable_shared_from_this<PoolInner<Stream>> {
  PoolInner(const PoolConfig& config, StreamFactory<Stream> factory, ReuseCheck<Stream> reusable)
      : factory(std::move(factory)),
        reusable(std::move(reusable)),
        shared_max(config.shared_max),
        session_max(config.session_max),
        acquire_timeout(config.acquire_timeout) {}

  size_t max_size_for(const PoolKey& key) {
    if (key) return session_max;
    std::lock_guard lock(shared_max_mutex);
    return shared_max;
  }

  // A lease ended without discard: hand the stream to the oldest live waiter, else idle it.
  void give_back(const PoolKey& key, Stream stream);
  ~PoolInner() {
    // Waiters without a task learn that the pool is gone; task waiters see their channel close.
    for (auto& [key, sub] : sub_pools) {
      for (auto& waiter : sub.waiters) {
        auto* parked = std::get_if<std::shared_ptr<ParkedWaiter<Stream>>>(&waiter);
        if (parked && (*parked)->claim()) (*parked)->deliver(AcquireError::pool_closed());
      }
    }
  }

  // A stream is gone (discarded, or its open failed or was abandoned): free its slot.
  void drop_slot(const PoolKey& key) {
    std::optional<ParkedDelivery<Stream>> delivery;
    {
      std::lock_guard lock(mutex);
      auto found = sub_pools.find(key);
      if (found == sub_pools.end()) return;
      if (found->second.open_count > 0) --found->second.open_count;
      delivery.emplace(wake_one_locked(key, found->second));
    }
    deliver(std::move(delivery));
  }
  // A retry reached a waiter that had gone: pass it on.
  void forward_retry(const PoolKey& key) {
    std::optional<ParkedDelivery<Stream>> delivery;
    {
      std::lock_guard lock(mutex);
      auto found = sub_pools.find(key);
      if (found != sub_pools.end()) delivery.emplace(wake_one_locked(key, found->second));
    }
    deliver(std::move(delivery));
  }
  // Sends a retry to the oldest live waiter; a waiter without a task is claimed and returned,
  // for the caller to deliver to once the lock is released. REQUIRES: mutex held.
  ParkedDelivery<Stream> wake_one_locked(const PoolKey& key, SubPool<Stream>& sub) {
    while (!sub.waiters.empty()) {
      Waiter<Stream> waiter = std::move(sub.waiters.front());
      sub.waiters.pop_front();
      if (auto* parked = std::get_if<std::shared_ptr<ParkedWaiter<Stream>>>(&waiter)) {
        if (!(*parked)->claim()) continue;  // withdrawn or timed out: try the next
        return {std::move(*parked), RetryToken<Stream>(this->weak_from_this(), key)};
      }
      auto& task = std::get<runtime::OneShotSender<WakeSignal<Stream>>>(waiter);
      auto undelivered = task.try_send(RetryToken<Stream>(this->weak_from_this(), key));
      if (!undelivered) return {};
      std::get<RetryToken<Stream>>(*undelivered).consume();  // its waiter is gone; try the next
    }
    return {};
  }
  static void deliver(std::optional<ParkedDelivery<Stream>> delivery) {
    if (delivery && delivery->waiter) delivery->waiter->deliver(std::move(*delivery->outcome));
  }

  // Queues a waiter without a task, and starts the sweep of deadlines unless one runs.
  // REQUIRES: mutex held.
  void park_locked(SubPool<Stream>& sub, std::shared_ptr<ParkedWaiter<Stream>> waiter) {
    sub.waiters.push_back(std::move(waiter));
    if (sweeping) return;
    sweeping = true;
    runtime::spawn(sweep_deadlines(this->weak_from_this()));
  }

  // Fails the waiters without a task whose deadline passed with POOL_FULL, and sleeps until the
  // next deadline; ends when none is left waiting. One sweep at a time per pool: waiters of a key
  // queue in the order of their deadlines, so it wakes once per deadline at most.
  static runtime::Task<void> sweep_deadlines(std::weak_ptr<PoolInner> weak) {
    for (;;) {
      std::vector<std::shared_ptr<ParkedWaiter<Stream>>> expired;
      std::optional<runtime::Clock::time_point> next;
      {
        auto inner = weak.lock();
        if (!inner) co_return;
        std::lock_guard lock(inner->mutex);
        const auto now = runtime::Clock::now();
        for (auto& [key, sub] : inner->sub_pools) {
          for (auto& waiter : sub.waiters) {
            auto* parked = std::get_if<std::shared_ptr<ParkedWaiter<Stream>>>(&waiter);
            if (!parked || (*parked)->is_closed()) continue;
            if ((*parked)->deadline_ > now) {
              next = next ? std::min(*next, (*parked)->deadline_) : (*parked)->deadline_;
            } else if ((*parked)->claim()) {
              expired.push_back(*parked);
            }
          }
        }
        if (!next) inner->sweeping = false;
      }
      for (auto& waiter : expired) waiter->deliver(AcquireError::pool_full());
      if (!next) co_return;
      co_await runtime::sleep_for(*next - runtime::Clock::now());
    }
  }

  std::mutex mutex;  // the pool lock
  std::unordered_map<PoolKey, SubPool<Stream>> sub_pools;  // guarded by mutex; never shrinks
  const StreamFactory<Stream> factory;
  const ReuseCheck<Stream> reusable;  // may be empty: every idle stream is reusable
  std::mutex shared_max_mutex;  // taken after `mutex`, never before
  size_t shared_max;            // guarded by shared_max_mutex
  const size_t session_max;
  const std::chrono::nanoseconds acquire_timeout;
  bool sweeping = false;  // guarded by mutex: a sweep of parked deadlines runs
};

}  // namespace detail

// A lease on one pooled stream. Dropping it returns the stream to its pool; `discard()` closes
// the stream and frees its slot instead. Move-only.
template <typename Stream>
class StreamHandle {
 public:
  StreamHandle(PoolKey key, std::shared_ptr<detail::PoolInner<Stream>> pool, Stream stream)
      : key_(std::move(key)), pool_(std::move(pool)), stream_(std::move(stream)) {}
  StreamHandle(StreamHandle&& other) noexcept
      : key_(std::move(other.key_)),
        pool_(std::move(other.pool_)),
        stream_(std::exchange(other.stream_, std::nullopt)) {}
  StreamHandle& operator=(StreamHandle&& other) noexcept {
    if (this != &other) {
      end();
      key_ = std::move(other.key_);
      pool_ = std::move(other.pool_);
      stream_ = std::exchange(other.stream_, std::nullopt);
    }
    return *this;
  }
  ~StreamHandle() { end(); }

  const PoolKey& key() const { return key_; }
  Stream& stream() { return *stream_; }

  // Marks the stream unusable: it is closed, not returned, and its slot is freed.
  void discard() {
    if (!stream_) return;
    stream_.reset();
    pool_->drop_slot(key_);
  }

  // Takes the stream out without returning it (the slot stays counted). For the pool itself.
  Stream take_stream() { return *std::exchange(stream_, std::nullopt); }

 private:
  void end() {
    if (stream_) pool_->give_back(key_, take_stream());
  }

  PoolKey key_;
  std::shared_ptr<detail::PoolInner<Stream>> pool_;
  std::optional<Stream> stream_;
};

namespace detail {

template <typename Stream>
void PoolInner<Stream>::give_back(const PoolKey& key, Stream stream) {
  std::optional<Stream> orphan;  // destroyed after the lock is released
  std::optional<ParkedDelivery<Stream>> delivery;
  {
    std::lock_guard lock(mutex);
    auto found = sub_pools.find(key);
    if (found == sub_pools.end()) {
      orphan.emplace(std::move(stream));
    } else {
      SubPool<Stream>& sub = found->second;
      for (;;) {
        if (sub.waiters.empty()) {
          sub.idle.push_back(std::move(stream));
          break;
        }
        Waiter<Stream> waiter = std::move(sub.waiters.front());
        sub.waiters.pop_front();
        if (auto* parked = std::get_if<std::shared_ptr<ParkedWaiter<Stream>>>(&waiter)) {
          if (!(*parked)->claim()) continue;  // withdrawn or timed out: try the next
          delivery.emplace(ParkedDelivery<Stream>{
              std::move(*parked),
              StreamHandle<Stream>(key, this->shared_from_this(), std::move(stream))});
          break;
        }
        auto undelivered = std::get<runtime::OneShotSender<WakeSignal<Stream>>>(waiter).try_send(
            StreamHandle<Stream>(key, this->shared_from_this(), std::move(stream)));
        if (!undelivered) break;
        // That waiter gave up: take the stream back and try the next one.
        stream = std::get<StreamHandle<Stream>>(*undelivered).take_stream();
      }
    }
  }
  deliver(std::move(delivery));
}

// Frees a slot reserved for a stream being opened unless the open succeeded; covers failure and
// abandonment (an acquire cancelled while its open is in flight).
template <typename Stream>
class SlotReservation {
 public:
  SlotReservation(std::shared_ptr<PoolInner<Stream>> pool, const PoolKey& key)
      : pool_(std::move(pool)), key_(key) {}
  SlotReservation(const SlotReservation&) = delete;
  ~SlotReservation() {
    if (pool_) pool_->drop_slot(key_);
  }
  void commit() { pool_.reset(); }

 private:
  std::shared_ptr<PoolInner<Stream>> pool_;
  const PoolKey& key_;
};

}  // namespace detail

template <typename Stream>
class BasicStreamPool {
 public:
  using Handle = StreamHandle<Stream>;
  using AcquireResult = std::expected<Handle, AcquireError>;

  BasicStreamPool(const PoolConfig& config, StreamFactory<Stream> factory,
                  ReuseCheck<Stream> reusable = {})
      : inner_(std::make_shared<detail::PoolInner<Stream>>(config, std::move(factory),
                                                           std::move(reusable))) {}

  // Leases a stream of `key`: an idle one, a newly opened one below the key's maximum, or one
  // returned while waiting. Fails with POOL_FULL when the acquire time-out (one deadline for the
  // whole acquire) runs out, STREAM_OPEN_FAILED when the factory fails.
  // Cancellation: total; a slot reserved for an open in flight is freed and the opened stream,
  // if any, closed.
  runtime::Task<AcquireResult> acquire(PoolKey key) const {
    auto inner = inner_;
    const auto deadline = runtime::Clock::now() + inner->acquire_timeout;
    using Signal = detail::WakeSignal<Stream>;
    for (;;) {
      std::optional<runtime::OneShotReceiver<Signal>> wake;
      std::optional<Stream> reused;
      {
        std::lock_guard lock(inner->mutex);
        auto& sub = inner->sub_pools[key];
        sub.maximum = inner->max_size_for(key);
        if (!sub.idle.empty()) {
          reused.emplace(std::move(sub.idle.back()));
          sub.idle.pop_back();
        } else if (sub.open_count < sub.maximum) {
          ++sub.open_count;  // reserve the slot before the stream exists
        } else {
          auto [sender, receiver] = runtime::oneshot<Signal>();
          sub.waiters.push_back(std::move(sender));
          wake.emplace(std::move(receiver));
        }
      }
      if (reused) {
        if (!inner->reusable || inner->reusable(*reused)) co_return Handle(key, inner, std::move(*reused));
        reused.reset();  // closed outside the lock; its slot goes to whoever comes next
        inner->drop_slot(key);
        continue;
      }
      if (!wake) co_return co_await open_stream(inner, key);

      if (runtime::Clock::now() >= deadline) co_return std::unexpected(AcquireError::pool_full());
      auto signal = co_await wake->recv_until(deadline);
      if (!signal) co_return std::unexpected(AcquireError::pool_full());
      if (!*signal) co_return std::unexpected(AcquireError::pool_closed());
      if (auto* handoff = std::get_if<Handle>(&**signal)) co_return std::move(*handoff);
      std::get<detail::RetryToken<Stream>>(**signal).consume();
    }
  }

  // Queues a waiter without a task for a stream of `key` when the key is at its maximum with no
  // stream idle: `wake` then gets a hand-off, a retry (to be followed by acquire()), or
  // POOL_FULL once the acquire time-out ran out, on a runtime thread. Returns the waiter, for
  // withdrawing it; nullptr (nothing queued) when acquire() would not wait: a stream is idle or
  // one may be opened.
  std::shared_ptr<ParkedWaiter<Stream>> wait_parked(
      const PoolKey& key, std::function<void(ParkedWake<Stream>)> wake) const {
    std::lock_guard lock(inner_->mutex);
    auto& sub = inner_->sub_pools[key];
    sub.maximum = inner_->max_size_for(key);
    if (!sub.idle.empty() || sub.open_count < sub.maximum) return nullptr;
    auto waiter = std::make_shared<ParkedWaiter<Stream>>(
        std::move(wake), runtime::Clock::now() + inner_->acquire_timeout);
    inner_->park_locked(sub, waiter);
    return waiter;
  }

  // Leases an idle stream of `key` that passes the reuse check, without opening or waiting;
  // nullopt when there is none.
  std::optional<Handle> try_acquire(const PoolKey& key) const {
    for (;;) {
      std::optional<Stream> reused;
      {
        std::lock_guard lock(inner_->mutex);
        auto found = inner_->sub_pools.find(key);
        if (found == inner_->sub_pools.end() || found->second.idle.empty()) return std::nullopt;
        reused.emplace(std::move(found->second.idle.back()));
        found->second.idle.pop_back();
      }
      if (!inner_->reusable || inner_->reusable(*reused)) return Handle(key, inner_, std::move(*reused));
      reused.reset();  // closed outside the lock, as in acquire
      inner_->drop_slot(key);
    }
  }

  size_t max_size_for(const PoolKey& key) const { return inner_->max_size_for(key); }

  // Introspection for tests and diagnostics.
  size_t open_count(const PoolKey& key) const { return read_sub(key, &detail::SubPool<Stream>::open_count); }
  size_t idle_count(const PoolKey& key) const {
    std::lock_guard lock(inner_->mutex);
    auto found = inner_->sub_pools.find(key);
    return found == inner_->sub_pools.end() ? 0 : found->second.idle.size();
  }
  // Acquires of `key` queued for a stream or a free slot, not counting those that gave up (their
  // entries stay queued until a hand-off skips them). Read under the pool lock; it may have
  // changed by the time the caller looks at it.
  size_t waiter_count(const PoolKey& key) const {
    std::lock_guard lock(inner_->mutex);
    auto found = inner_->sub_pools.find(key);
    if (found == inner_->sub_pools.end()) return 0;
    const auto& waiters = found->second.waiters;
    return std::count_if(waiters.begin(), waiters.end(), [](const auto& waiter) {
      auto* parked = std::get_if<std::shared_ptr<ParkedWaiter<Stream>>>(&waiter);
      if (parked) return !(*parked)->is_closed();
      return !std::get<runtime::OneShotSender<detail::WakeSignal<Stream>>>(waiter).is_closed();
    });
  }

 private:
  static runtime::Task<AcquireResult> open_stream(std::shared_ptr<detail::PoolInner<Stream>> inner,
                                                  PoolKey key) {
    detail::SlotReservation<Stream> slot(inner, key);
    auto opened = co_await inner->factory();
    if (!opened) co_return std::unexpected(AcquireError::stream_open_failed(opened.error().display()));
    slot.commit();
    co_return Handle(key, inner, std::move(*opened));
  }

  size_t read_sub(const PoolKey& key, size_t detail::SubPool<Stream>::*field) const {
    std::lock_guard lock(inner_->mutex);
    auto found = inner_->sub_pools.find(key);
    return found == inner_->sub_pools.end() ? 0 : found->second.*field;
  }

  std::shared_ptr<detail::PoolInner<Stream>> inner_;
};

}  // namespace vorel::pool
