/*
 * Queues events under a mutex and rings the bell after unlocking, so a waiting pop() looks again.
 * Overflow sets lagged_, which becomes one kLagged event at the next push that fits or once
 * try_pop() finds the queue empty.
 */
#include "core/src/lib/gossip_service/event_queue.h"

namespace vorel::gossip_service {

void EventQueue::push(GossipEvent event) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (events_.size() >= capacity_) {
      lagged_ = true;
      return;
    }
    // With capacity 2, A and B fill the queue and C is dropped; after one pop, pushing D leaves B,
    // lagged, D: one over capacity.
    if (lagged_) {
      events_.push_back({GossipEvent::Kind::kLagged, {}, {}});
      lagged_ = false;
    }
    events_.push_back(std::move(event));
  }
  bell_.ring();
}

void EventQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  bell_.ring();
}

std::optional<GossipEvent> EventQueue::try_pop() {
  std::lock_guard lock(mutex_);
  if (!events_.empty()) {
    GossipEvent event = std::move(events_.front());
    events_.pop_front();
    return event;
  }
  if (lagged_) {
    lagged_ = false;
    return GossipEvent{GossipEvent::Kind::kLagged, {}, {}};
  }
  return std::nullopt;
}

bool EventQueue::ended() const {
  std::lock_guard lock(mutex_);
  return closed_ && events_.empty() && !lagged_;
}

runtime::Task<std::optional<GossipEvent>> EventQueue::pop() {
  for (;;) {
    if (auto event = try_pop()) co_return event;
    if (ended()) co_return std::nullopt;
    co_await bell_.wait();
  }
}

}  // namespace vorel::gossip_service
