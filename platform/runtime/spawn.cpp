#include "platform/runtime/spawn.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <atomic>

#include "platform/base/log.h"
#include "platform/runtime/runtime.h"

namespace vorel::runtime {
namespace detail {

struct TaskControl {
  explicit TaskControl(Executor executor) : executor(std::move(executor)) {}
  Executor executor;
  asio::cancellation_signal signal;  // only used on `executor`
  std::atomic<bool> finished{false};
};

}  // namespace detail

void AbortHandle::abort() const {
  if (!control_ || control_->finished.load(std::memory_order_acquire)) return;
  asio::post(control_->executor, [control = control_] {
    if (!control->finished.load(std::memory_order_acquire)) {
      control->signal.emit(asio::cancellation_type::terminal);
    }
  });
}

bool AbortHandle::is_finished() const {
  return !control_ || control_->finished.load(std::memory_order_acquire);
}

AbortHandle spawn(Task<void> task, std::function<void(bool)> on_done) {
  return spawn_on(make_strand(), std::move(task), std::move(on_done));
}

AbortHandle spawn_on(Executor executor, Task<void> task, std::function<void(bool)> on_done) {
  auto control = std::make_shared<detail::TaskControl>(executor);
  auto slot = control->signal.slot();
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
  return AbortHandle(std::move(control));
}

}  // namespace vorel::runtime
