/*
 * Bridges blocking test threads and coroutines: one function waits on a future that a completion
 * callback fulfils, the other two poll a condition every 2 ms against a steady-clock deadline.
 */
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/runtime/spawn.h"
#include "platform/runtime/time.h"

namespace vorel::testing {

void run_task(vorel::runtime::Task<void> task, std::chrono::milliseconds limit) {
  // Shared with the callback, because a task that outlasts the wait still sets the value after
  // this function has returned.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  runtime::spawn(std::move(task), [done](bool) { done->set_value(); });
  if (finished.wait_for(limit) != std::future_status::ready) {
    FAIL() << "task did not finish within " << limit.count() << " ms";
  }
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    // Checked only after the condition has failed, so even a zero limit evaluates the condition
    // once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

runtime::Task<bool> co_eventually(std::function<bool()> condition,
                                  std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await runtime::sleep_for(std::chrono::milliseconds(2));
  }
  co_return true;
}

}  // namespace vorel::testing
