// One subscription to a document's live events. Producers that can wait (sync runs, downloads)
// wait for room while the subscriber keeps reading; a subscriber that has taken nothing for
// kStallLimit with events waiting, or that falls kEventStreamCapacity events behind, is cut off
// (its stream ends after the events it already has, and a warning is logged), since a gap in a
// document's history would be worse than a clear end.
// Thread safety: any thread; concurrent `next` calls take turns.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>

#include "core/src/lib/docs_service/docs_client.h"
#include "platform/runtime/async_mutex.h"
#include "platform/runtime/doorbell.h"
#include "platform/runtime/task.h"

namespace vorel::docs_service {

inline constexpr size_t kEventStreamCapacity = 1024;
inline constexpr std::chrono::seconds kStallLimit{2};

class EventStream {
 public:
  explicit EventStream(size_t capacity = kEventStreamCapacity,
                       std::chrono::milliseconds stall_limit = kStallLimit)
      : capacity_(capacity), stall_limit_(stall_limit) {}

  // Never waits. Returns false once the stream has ended (closed, or cut off now).
  bool push(CoreDocEvent event);
  void close();
  // Ends a stalled subscriber's stream, saying so in the log.
  void cut_off();
  bool ended() const;
  // Events that can still be queued before the stream is cut off.
  size_t room() const;
  // True when events have waited the stall limit with none taken.
  bool stalled() const;
  // The next event; nullopt once the stream ended and its events were taken.
  // Cancellation: total.
  runtime::Task<std::optional<CoreDocEvent>> next();

 private:
  std::optional<CoreDocEvent> try_pop();

  const size_t capacity_;
  const std::chrono::milliseconds stall_limit_;
  mutable std::mutex mutex_;
  std::deque<CoreDocEvent> events_;  // guarded by mutex_
  bool closed_ = false;              // guarded by mutex_
  std::chrono::steady_clock::time_point last_taken_ = std::chrono::steady_clock::now();
  runtime::Doorbell bell_;
  runtime::AsyncMutex turn_;
};

}  // namespace vorel::docs_service
