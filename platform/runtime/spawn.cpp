#include "platform/runtime/spawn.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/base/log.h"
#include "platform/runtime/runtime.h"

namespace vorel::runtime {
namespace detail {

struct TaskControl {
  explicit TaskControl(Executor executor) : executor(std::move(executor)) {}
  Executor executor;
  asio::cancellation_signal signal;  // emitted on `executor` only, once the task has launched
  std::mutex mutex;
  bool abort_requested = false;  // guarded by mutex
  bool launched = false;         // guarded by mutex: the coroutine's slot handler is in place
  std::atomic<bool> finished{false};
};

}  // namespace detail

namespace {

// Emits terminal cancellation on the task's own executor, where its coroutine runs.
void post_abort(std::shared_ptr<detail::TaskControl> control) {
  asio::post(control->executor, [control] {
    if (!control->finished.load(std::memory_order_acquire)) {
      control->signal.emit(asio::cancellation_type::terminal);
    }
  });
}

void launch(std::shared_ptr<detail::TaskControl> control, Task<void> task,
            std::function<void(bool)> on_done);

// Tasks spawned in a burst start together: one job on the runtime starts them all, so a burst
// of spawns (say, 64 awaitables created by one event-loop tick) wakes one worker, not 64. A
// task started from a worker dispatches onto its fresh strand inline and runs to its first wait.
struct PendingStart {
  std::shared_ptr<detail::TaskControl> control;
  Task<void> task;
  std::function<void(bool)> on_done;
};

std::mutex starts_mutex;
std::vector<PendingStart>* pending_starts = new std::vector<PendingStart>();  // never destroyed
bool starts_scheduled = false;  // guarded by starts_mutex

void start_pending() {
  std::vector<PendingStart> batch;
  {
    std::lock_guard lock(starts_mutex);
    batch.swap(*pending_starts);
    starts_scheduled = false;
  }
  for (auto& start : batch) {
    launch(std::move(start.control), std::move(start.task), std::move(start.on_done));
  }
}

}  // namespace

void AbortHandle::abort() const {
  if (!control_ || control_->finished.load(std::memory_order_acquire)) return;
  std::lock_guard lock(control_->mutex);
  control_->abort_requested = true;
  // Before the launch the signal is not ours to touch: co_spawn installs its handler on the
  // launching thread, and an emit on the task's strand meanwhile would race with that (and be
  // lost). The launch delivers the abort itself.
  if (control_->launched) post_abort(control_);
}

bool AbortHandle::is_finished() const {
  return !control_ || control_->finished.load(std::memory_order_acquire);
}

AbortHandle spawn(Task<void> task, std::function<void(bool)> on_done) {
  return spawn_on(make_strand(), std::move(task), std::move(on_done));
}

AbortHandle spawn_on(Executor executor, Task<void> task, std::function<void(bool)> on_done) {
  auto control = std::make_shared<detail::TaskControl>(std::move(executor));
  bool schedule = false;
  {
    std::lock_guard lock(starts_mutex);
    pending_starts->push_back({control, std::move(task), std::move(on_done)});
    schedule = !std::exchange(starts_scheduled, true);
  }
  if (schedule) asio::post(runtime::executor(), start_pending);
  return AbortHandle(std::move(control));
}

namespace {

void launch(std::shared_ptr<detail::TaskControl> control, Task<void> task,
            std::function<void(bool)> on_done) {
  auto slot = control->signal.slot();
  auto executor = control->executor;
  asio::co_spawn(
      executor, std::move(task),
      asio::bind_cancellation_slot(
          slot, [control, on_done = std::move(on_done)](std::exception_ptr failure) {
            control->finished.store(true, std::memory_order_release);
            bool completed = true;
            if (failure) {
              completed = false;
              try {
                std::rethrow_exception(failure);
              } catch (const asio::system_error& e) {
                if (e.code() != asio::error::operation_aborted) {
                  log::warn(std::string("task failed: ") + e.what());
                }
              } catch (const std::exception& e) {
                log::warn(std::string("task failed: ") + e.what());
              } catch (...) {
                log::warn("task failed");
              }
            }
            if (on_done) on_done(completed);
          }));
  // An abort that came before the start found no coroutine to cancel: deliver it now.
  std::lock_guard lock(control->mutex);
  control->launched = true;
  if (control->abort_requested) post_abort(control);
}

}  // namespace

}  // namespace vorel::runtime
