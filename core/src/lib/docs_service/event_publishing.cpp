// Events to a document's subscribers: those store steps raise, published once the store's lock
// is released yet in the order the store took the writes; those raised elsewhere; and the wait
// for room that lets a producer that can wait hold back instead of cutting readers off.
#include <algorithm>

#include "core/src/lib/docs_service/engine_state.h"
#include "platform/runtime/time.h"

namespace vorel::docs_service {

using docs::NamespaceId;

void DocsEngine::State::publish(const EventBatch& events, std::unique_lock<std::mutex> store_lock) {
  std::lock_guard lock(mutex);
  // Let go of the store only now: the events of a later store step are published under this
  // same lock, so they cannot overtake these.
  store_lock.unlock();
  for (const auto& [ns, event] : events.events) emit_locked(ns, event);
}

void DocsEngine::State::emit(const NamespaceId& ns, const CoreDocEvent& event) {
  std::lock_guard lock(mutex);
  emit_locked(ns, event);
}

void DocsEngine::State::emit_locked(const NamespaceId& ns, const CoreDocEvent& event) {
  auto it = live.find(ns);
  if (it == live.end()) return;
  std::erase_if(it->second.subscribers,
                [&](const std::shared_ptr<EventStream>& stream) { return !stream->push(event); });
}

runtime::Task<void> DocsEngine::State::wait_for_room(const NamespaceId& ns, size_t events) {
  for (;;) {
    std::vector<std::shared_ptr<EventStream>> full;
    {
      std::lock_guard lock(mutex);
      if (auto it = live.find(ns); it != live.end()) {
        for (const auto& stream : it->second.subscribers) {
          if (stream->room() < events) full.push_back(stream);
        }
      }
    }
    bool waiting = false;
    for (const auto& stream : full) {
      if (stream->stalled()) {
        stream->cut_off();
      } else {
        waiting = true;
      }
    }
    if (!waiting) co_return;
    co_await runtime::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace vorel::docs_service
