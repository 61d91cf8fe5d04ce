// A subscriber's events, bounded so that a subscriber who stops reading never holds up the
// swarm: when the queue is full a new event is dropped, and the subscriber later gets one
// "lagged" in its place before the events that follow.
// Thread safety: any thread; one `pop` at a time (callers take turns).
#pragma once

#include <deque>
#include <mutex>
#include <optional>

#include "core/src/lib/gossip_service/gossip_client.h"
#include "platform/runtime/doorbell.h"
#include "platform/runtime/task.h"

namespace vorel::gossip_service {

inline constexpr size_t kEventQueueCapacity = 2048;

class EventQueue {
 public:
  explicit EventQueue(size_t capacity = kEventQueueCapacity) : capacity_(capacity) {}

  // Never waits.
  void push(GossipEvent event);
  // No event follows the ones queued; `pop` then ends.
  void close();
  // The next event; nullopt once closed and drained. Cancellation: total.
  runtime::Task<std::optional<GossipEvent>> pop();
  // As `pop` without waiting: nullopt when nothing is ready (or it ended).
  std::optional<GossipEvent> try_pop();
  bool ended() const;

 private:
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<GossipEvent> events_;  // guarded by mutex_
  bool lagged_ = false;             // events were dropped since the last one queued
  bool closed_ = false;
  runtime::Doorbell bell_;
};

}  // namespace vorel::gossip_service
