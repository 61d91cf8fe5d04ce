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

struct Flag {
  std::atomic<bool>& flag;
  ~Flag() { flag = true; }
};

TEST(Spawn, AbortUnwindsAWaitingTaskAndReportsNotCompleted) {
  std::atomic<bool> unwound{false};
  std::atomic<int> done{-1};
  auto handle = spawn(
      [](std::atomic<bool>& unwound) -> Task<void> {
        Flag flag{unwound};
        co_await sleep_for(60s);
      }(unwound),
      [&](bool completed) { done = completed; });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(handle.is_finished());
  handle.abort();
  EXPECT_TRUE(eventually([&] { return done == 0; }));
  EXPECT_TRUE(unwound);
  EXPECT_TRUE(handle.is_finished());
}

TEST(Spawn, AbortOnDropAbortsAndFinishedTasksIgnoreAbort) {
  std::atomic<int> done{-1};
  {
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
  std::mutex mutex;
  std::string warning;
  log::set_sink([&](log::Level level, std::string_view text) {
    std::lock_guard lock(mutex);
    if (level == log::Level::kWarn) warning = text;
  });
  std::atomic<int> done{-1};
  spawn([]() -> Task<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
  }(), [&](bool completed) { done = completed; });
  EXPECT_TRUE(eventually([&] { return done == 0; }));
  log::set_sink(nullptr);
  std::lock_guard lock(mutex);
  EXPECT_EQ(warning, "task failed: boom");
}

}  // namespace
}  // namespace vorel::runtime
