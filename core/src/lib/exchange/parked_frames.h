// Reading a stream's frames as they arrive, without a task of its own: each step runs
// (on a runtime thread) when the stream has more bytes, so an exchange waiting for its reply
// costs the runtime nothing until the reply is there.
// Thread safety: any thread. Handlers run one at a time; all but on_frame run outside our lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/src/lib/stream/stream.h"

namespace vorel::exchange {

class ParkedFrames : public std::enable_shared_from_this<ParkedFrames> {
 public:
  struct Handlers {
    // Takes one frame (a large payload in the pieces it came in); true once the exchange needs
    // no more.
    std::function<bool(GatheredBytes payload, uint8_t flags)> on_frame;
    // After on_frame said so: the exchange is complete.
    std::function<void()> on_complete;
    // Frames cannot be taken here (see CoreRecvStream::poll_frame): the caller goes on with a
    // waiting read, which also reports what went wrong, if anything did.
    std::function<void()> on_give_up;
    // stop() was called first: the exchange is abandoned.
    std::function<void()> on_stop;
  };

  // Takes what is already whole at once (on the calling thread), then parks.
  static std::shared_ptr<ParkedFrames> start(stream::CoreRecvStream recv, uint32_t cap,
                                             Handlers handlers);
  // Abandons the exchange: on_stop runs soon, unless it ended already.
  void stop();

 private:
  ParkedFrames(stream::CoreRecvStream recv, uint32_t cap, Handlers handlers)
      : recv_(std::move(recv)), cap_(cap), handlers_(std::move(handlers)) {}
  void step();

  stream::CoreRecvStream recv_;
  const uint32_t cap_;
  Handlers handlers_;
  std::mutex mutex_;      // one step at a time
  bool over_ = false;     // guarded by mutex_
  bool stopped_ = false;  // guarded by mutex_
};

}  // namespace vorel::exchange
