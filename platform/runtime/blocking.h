// Blocking work (file reads and writes, SQLite, hashing) runs off the runtime's workers, on one
// process-wide pool of threads sized to the machine, so that a long import never holds up the
// tasks that share a worker and no call starts a thread of its own.
//
// The pool's queue is bounded (kBlockingQueueLimit jobs queued or running); at the bound a
// caller waits for room, so a burst of imports holds its callers back instead of piling up
// work. The work runs to the end even when the awaiting task is cancelled; it must own (or
// share) everything it touches. Thread safety: any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>

#include "platform/runtime/oneshot.h"
#include "platform/runtime/semaphore.h"
#include "platform/runtime/task.h"

namespace vorel::runtime {

inline constexpr size_t kBlockingQueueLimit = 1024;

// The pool's thread count: twice the cores (the work waits on disks as much as it computes),
// at least 4 and at most 32.
size_t blocking_threads();

namespace detail {
// A place in the pool's queue; waits while the queue is full.
Task<SemaphorePermit> blocking_slot();
// Runs `job` on a pool thread.
void post_blocking(std::move_only_function<void()> job);
}  // namespace detail

// Completes with `work()`'s value. Cancellation: total (the work itself is not stopped).
template <typename T>
Task<T> run_blocking(std::function<T()> work) {
  SemaphorePermit slot = co_await detail::blocking_slot();
  auto [sender, receiver] = oneshot<T>();
  detail::post_blocking(
      [work = std::move(work), sender = std::move(sender), slot = std::move(slot)]() mutable {
        sender.send(work());
        // The slot is given back as the job ends, with the lambda.
      });
  auto value = co_await receiver.recv();
  co_return std::move(*value);  // the job always sends
}

// Runs `work(i)` for every i below `count`: on up to `helpers` pool threads, and on the calling
// thread once it has run `meanwhile` (if any), while calls are left. Returns once every call
// returned. It blocks the caller, who waits only for calls a helper already took: for short
// CPU-bound work that takes no lock (signatures, say), even while the pool is busy.
void spread(size_t count, size_t helpers, const std::function<void(size_t)>& work,
            const std::function<void()>& meanwhile = {});

}  // namespace vorel::runtime
