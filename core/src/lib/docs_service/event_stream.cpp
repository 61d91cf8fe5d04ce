#include "core/src/lib/docs_service/event_stream.h"

#include "platform/base/log.h"

namespace vorel::docs_service {

bool EventStream::push(CoreDocEvent event) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (events_.size() >= capacity_) {
      closed_ = true;
      log::warn("a document event subscriber fell " + std::to_string(capacity_) +
                " events behind; its subscription is ended");
    } else {
      // A reader idle while nothing came is not stalled: the clock starts with the first event.
      if (events_.empty()) last_taken_ = std::chrono::steady_clock::now();
      events_.push_back(std::move(event));
    }
  }
  bell_.ring();
  return !ended();
}

void EventStream::cut_off() {
  if (ended()) return;
  log::warn("a document event subscriber took no event for " +
            std::to_string(stall_limit_.count()) + " ms; its subscription is ended");
  close();
}

void EventStream::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  bell_.ring();
}

bool EventStream::ended() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

size_t EventStream::room() const {
  std::lock_guard lock(mutex_);
  return closed_ ? 0 : capacity_ - events_.size();
}

bool EventStream::stalled() const {
  std::lock_guard lock(mutex_);
  return !events_.empty() && std::chrono::steady_clock::now() - last_taken_ >= stall_limit_;
}

std::optional<CoreDocEvent> EventStream::try_pop() {
  std::lock_guard lock(mutex_);
  if (events_.empty()) return std::nullopt;
  last_taken_ = std::chrono::steady_clock::now();
  // Swapped out rather than moved: a move of the variant makes g++ 12 warn of a false "may be
  // used uninitialized".
  std::optional<CoreDocEvent> event(std::in_place);
  event->swap(events_.front());
  events_.pop_front();
  return event;
}

runtime::Task<std::optional<CoreDocEvent>> EventStream::next() {
  auto turn = co_await turn_.lock();
  for (;;) {
    if (auto event = try_pop()) co_return event;
    if (ended()) co_return std::nullopt;
    co_await bell_.wait();
  }
}

}  // namespace vorel::docs_service
