// Running blocking work (large file reads and writes) off the runtime's workers: each call gets
// a thread of its own, so a long import never holds up the tasks that share a worker.
//
// The work runs to the end even when the awaiting task is cancelled; it must own (or share)
// everything it touches. Thread safety: any thread.
#pragma once

#include <functional>
#include <thread>
#include <utility>

#include "platform/runtime/oneshot.h"
#include "platform/runtime/task.h"

namespace vorel::runtime {

// Completes with `work()`'s value. Cancellation: total (the work itself is not stopped).
template <typename T>
Task<T> run_blocking(std::function<T()> work) {
  auto [sender, receiver] = oneshot<T>();
  std::thread([work = std::move(work), sender = std::move(sender)]() mutable {
    sender.send(work());
  }).detach();
  auto value = co_await receiver.recv();
  co_return std::move(*value);  // the thread always sends
}

}  // namespace vorel::runtime
