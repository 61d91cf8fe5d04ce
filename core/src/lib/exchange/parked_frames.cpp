/*
 * Drives one receive stream through a single step that takes the frames already buffered, parks
 * itself on the stream's readability callback, or ends the exchange by running one closing
 * handler. Starting, a readability callback and stopping all lead into that step, and the mutex
 * makes them take turns.
 */
#include "core/src/lib/exchange/parked_frames.h"

#include <asio/post.hpp>

#include "platform/runtime/runtime.h"

namespace vorel::exchange {

std::shared_ptr<ParkedFrames> ParkedFrames::start(stream::CoreRecvStream recv, uint32_t cap,
                                                  Handlers handlers) {
  std::shared_ptr<ParkedFrames> parked(new ParkedFrames(std::move(recv), cap, std::move(handlers)));
  parked->step();
  return parked;
}

void ParkedFrames::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  // Run a step now rather than when bytes next arrive (which may be never).
  asio::post(runtime::executor(), [self = shared_from_this()] { self->step(); });
}

void ParkedFrames::step() {
  std::unique_lock lock(mutex_);
  if (over_) return;
  std::function<void()> last;
  if (stopped_) {
    last = std::move(handlers_.on_stop);
  } else {
    for (;;) {
      auto next = recv_.poll_frame(cap_);
      if (auto* frame = std::get_if<framing::GatheredFrame>(&next)) {
        if (!handlers_.on_frame(std::move(frame->payload), frame->flags)) continue;
        last = std::move(handlers_.on_complete);
      } else if (std::holds_alternative<stream::CoreRecvStream::NeedBytes>(next)) {
        recv_.when_readable([self = shared_from_this()] { self->step(); });
        return;
      } else {
        last = std::move(handlers_.on_give_up);
      }
      break;
    }
  }
  over_ = true;
  // The closing handler was moved into `last` beforehand, so it survives this clearing and runs
  // unlocked; a step that comes later sees over_ and returns.
  handlers_ = {};
  lock.unlock();
  last();
}

}  // namespace vorel::exchange
