/*
 * Checks how a spawned task ends: by completing, by an abort through its handle or guard, or by an
 * exception. The completion callback gets true only for a task that ran to its end. The tests
 * store that in an integer that starts at -1, so that "not called yet" differs from 0, "did not
 * complete".
 */
#include "platform/runtime/spawn.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/base/log.h"
#include "platform/runtime/time.h"
#include "tests/support/run_task.h"

namespace vorel::runtime {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Shows that a coroutine's locals were destroyed, since its destructor also runs when an abort
// unwinds the frame.
struct Flag {
  std::atomic<bool>& flag;
  ~Flag() { flag = true; }
};

TEST(Spawn, AbortUnwindsAWaitingTaskAndReportsNotCompleted) {
  std::atomic<bool> unwound{false};
  std::atomic<bool> waiting{false};
  std::atomic<int> done{-1};
  auto handle = spawn(
      [](std::atomic<bool>& unwound, std::atomic<bool>& waiting) -> Task<void> {
        Flag flag{unwound};
        // Set on the task's strand, which it holds until the sleep has begun: an abort, posted
        // to that strand, runs only once the task waits.
        waiting = true;
        co_await sleep_for(60s);
      }(unwound, waiting),
      [&](bool completed) { done = completed; });
  EXPECT_TRUE(eventually([&] { return waiting.load(); }));
  EXPECT_FALSE(handle.is_finished());
  handle.abort();
  EXPECT_TRUE(eventually([&] { return done == 0; }));
  // Checked without polling: the locals must already be gone when the callback reports the end.
  EXPECT_TRUE(unwound);
  EXPECT_TRUE(handle.is_finished());
}

TEST(Spawn, AbortOnDropAbortsAndFinishedTasksIgnoreAbort) {
  std::atomic<int> done{-1};
  {
    // Leaving this scope destroys the guard, which aborts a task that would otherwise sleep for a
    // minute.
    AbortOnDrop guard(spawn([]() -> Task<void> { co_await sleep_for(60s); }(),
                            [&](bool completed) { done = completed; }));
  }
  EXPECT_TRUE(eventually([&] { return done == 0; }));

  std::atomic<int> quick{-1};
  auto handle = spawn([]() -> Task<void> { co_return; }(), [&](bool completed) { quick = completed; });
  EXPECT_TRUE(eventually([&] { return quick == 1; }));
  handle.abort();  // no effect, no crash
}

TEST(Spawn, EscapingExceptionIsLoggedAsWarning) {
  // The sink runs on whichever thread logs, so the text it stores needs a lock.
  std::mutex mutex;
  std::string warning;
  log::set_sink([&](log::Level level, std::string_view text) {
    std::lock_guard lock(mutex);
    if (level == log::Level::kWarn) warning = text;
  });
  std::atomic<int> done{-1};
  spawn([]() -> Task<void> {
    // Suspends first, so that the exception comes from a resumed task and not from its first run.
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
  }(), [&](bool completed) { done = completed; });
  EXPECT_TRUE(eventually([&] { return done == 0; }));
  // The sink refers to locals of this test, so it has to be removed before they go away.
  log::set_sink(nullptr);
  std::lock_guard lock(mutex);
  EXPECT_EQ(warning, "task failed: boom");
}

}  // namespace
}  // namespace vorel::runtime
