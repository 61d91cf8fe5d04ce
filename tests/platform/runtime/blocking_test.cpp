#include "platform/runtime/blocking.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "platform/runtime/spawn.h"
#include "tests/support/run_task.h"

namespace vorel::runtime {
namespace {

using testing::eventually;
using testing::run_task;

// Many more jobs than the pool has threads: all complete, none on a runtime worker, and no job
// gets a thread of its own.
TEST(Blocking, ManyJobsShareThePoolsThreads) {
  constexpr int kJobs = 200;
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::atomic<int> done{0};
  for (int i = 0; i < kJobs; ++i) {
    spawn([](std::mutex& mutex, std::set<std::thread::id>& threads,
             std::atomic<int>& done) -> Task<void> {
      const auto caller = std::this_thread::get_id();
      const auto worker = co_await run_blocking<std::thread::id>([]() {
        return std::this_thread::get_id();
      });
      EXPECT_NE(worker, caller);
      {
        std::lock_guard lock(mutex);
        threads.insert(worker);
      }
      done.fetch_add(1);
    }(mutex, threads, done));
  }
  ASSERT_TRUE(eventually([&] { return done.load() == kJobs; }));
  EXPECT_LE(threads.size(), blocking_threads());
}

// A caller that stops waiting does not stop the work, which owns what it touches.
TEST(Blocking, WorkRunsToTheEndWhenItsCallerIsCancelled) {
  using Flag = std::shared_ptr<std::atomic<bool>>;
  Flag started = std::make_shared<std::atomic<bool>>(false);
  Flag finished = std::make_shared<std::atomic<bool>>(false);
  Flag release = std::make_shared<std::atomic<bool>>(false);
  AbortHandle caller = spawn([](Flag started, Flag finished, Flag release) -> Task<void> {
    co_await run_blocking<int>([started, finished, release]() {
      started->store(true);
      while (!release->load()) std::this_thread::yield();
      finished->store(true);
      return 0;
    });
  }(started, finished, release));
  ASSERT_TRUE(eventually([&] { return started->load(); }));
  caller.abort();
  release->store(true);
  EXPECT_TRUE(eventually([&] { return finished->load(); }));
}

TEST(Blocking, ReturnsTheWorksValue) {
  run_task([]() -> Task<void> {
    const int value = co_await run_blocking<int>([]() { return 42; });
    EXPECT_EQ(value, 42);
  }());
}

}  // namespace
}  // namespace vorel::runtime
