#include "core/src/lib/docs_service/event_stream.h"

#include "platform/base/log.h"

namespace vorel::docs_service {

bool EventStream::push(CoreDocEvent event) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (events_.size() >= capacity_) {
      closed_ = true;
      log::warn("document event subscriber fell " + std::to_string(capacity_) +
                " events behind; its subscription is ended");
    } else {
      events_.push_back(std::move(event));
    }
  }
  bell_.ring();
  return !ended();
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

std::optional<CoreDocEvent> EventStream::try_pop() {
  std::lock_guard lock(mutex_);
  if (events_.empty()) return std::nullopt;
  CoreDocEvent event = std::move(events_.front());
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
