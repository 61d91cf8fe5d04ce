// Spawning tasks on the shared runtime, each on its own strand, with a handle to abort them.
//
// Aborting emits terminal cancellation on the task's strand: the operation the task waits on
// completes with `operation_aborted` and the task unwinds from there, releasing what it holds
// the normal way. A task that is not waiting is aborted at its next wait. An exception that
// escapes a task is logged as a warning; an abort is not.
// Thread safety: any thread.
#pragma once

#include <functional>
#include <memory>

#include "platform/runtime/task.h"

namespace vorel::runtime {

namespace detail {
struct TaskControl;
}

class AbortHandle {
 public:
  AbortHandle() = default;
  // Requests terminal cancellation; no effect once the task finished.
  void abort() const;
  bool is_finished() const;

 private:
  friend AbortHandle spawn_on(Executor, Task<void>, std::function<void(bool)>);
  explicit AbortHandle(std::shared_ptr<detail::TaskControl> control) : control_(std::move(control)) {}
  std::shared_ptr<detail::TaskControl> control_;
};

// Aborts its task when dropped. Move-only.
class AbortOnDrop {
 public:
  AbortOnDrop() = default;
  explicit AbortOnDrop(AbortHandle handle) : handle_(std::move(handle)) {}
  AbortOnDrop(AbortOnDrop&&) noexcept = default;
  AbortOnDrop& operator=(AbortOnDrop&& other) noexcept {
    if (this != &other) {
      handle_.abort();
      handle_ = std::move(other.handle_);
      other.handle_ = AbortHandle();
    }
    return *this;
  }
  ~AbortOnDrop() { handle_.abort(); }
  const AbortHandle& handle() const { return handle_; }

 private:
  AbortHandle handle_;
};

// Runs `task` on a fresh strand of the shared runtime. `on_done(completed)` runs on that strand
// when the task ends: `completed` is false when it was aborted or failed with an exception.
AbortHandle spawn(Task<void> task, std::function<void(bool)> on_done = {});

// As `spawn`, on `executor` (which should be a strand when the task is aborted from elsewhere).
AbortHandle spawn_on(Executor executor, Task<void> task, std::function<void(bool)> on_done = {});

}  // namespace vorel::runtime
