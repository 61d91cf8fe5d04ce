// Awaiting an exchange parked on a stream (core::ParkedFrames) without a runtime task: the
// stream's arrivals drive its steps and the last one settles the future; cancelling the future
// stops the exchange.
#pragma once

#include <memory>
#include <utility>

#include "bindings/python/glue/bridge.h"
#include "core/src/lib/exchange/parked_frames.h"

namespace vorel::py {

// `park(deliver)` starts the exchange, at once and on this thread, with `deliver` taking its
// outcome; `to_result` turns that outcome into the future's result. Returns the future, or
// nullptr with an error set (and `park` not called) when it could not be made.
// `Parked` is what `park` returns: anything with a stop().
template <typename Outcome, typename Parked = exchange::ParkedFrames, typename Park>
PyObject* await_parked(LoopFuture target, Park&& park, PyBuilder (*to_result)(Outcome)) {
  std::shared_ptr<FutureSettler> settler;
  auto parked = std::make_shared<std::shared_ptr<Parked>>();
  PyObject* future = settled_later(
      settler, [parked] {
        if (*parked) (*parked)->stop();
      },
      std::move(target));
  if (future == nullptr) return nullptr;
  *parked = park([settler, to_result](Outcome outcome) {
    settler->settle(to_result(std::move(outcome)));
  });
  return future;
}

}  // namespace vorel::py
