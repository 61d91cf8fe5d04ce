// One subscription to a document's live events. The engine never waits on a subscriber: a
// subscriber that falls kEventStreamCapacity events behind is cut off (its stream ends after
// the events it already has, and a warning is logged), since a gap in a document's history
// would be worse than a clear end.
// Thread safety: any thread; concurrent `next` calls take turns.
#pragma once

#include <deque>
#include <mutex>
#include <optional>

#include "core/src/lib/docs_service/docs_client.h"
#include "platform/runtime/async_mutex.h"
#include "platform/runtime/doorbell.h"
#include "platform/runtime/task.h"

namespace vorel::docs_service {

inline constexpr size_t kEventStreamCapacity = 1024;

class EventStream {
 public:
  explicit EventStream(size_t capacity = kEventStreamCapacity) : capacity_(capacity) {}

  // Never waits. Returns false once the stream has ended (closed, or cut off now).
  bool push(CoreDocEvent event);
  void close();
  bool ended() const;
  // The next event; nullopt once the stream ended and its events were taken.
  // Cancellation: total.
  runtime::Task<std::optional<CoreDocEvent>> next();

 private:
  std::optional<CoreDocEvent> try_pop();

  const size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<CoreDocEvent> events_;  // guarded by mutex_
  bool closed_ = false;              // guarded by mutex_
  runtime::Doorbell bell_;
  runtime::AsyncMutex turn_;
};

}  // namespace vorel::docs_service
