#include "platform/runtime/blocking.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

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
    // Named before the co_await: a lambda holding copies, built inside one, is destroyed twice
    // by g++ 12 (see task.h).
    std::function<int()> work = [started, finished, release]() {
      started->store(true);
      while (!release->load()) std::this_thread::yield();
      finished->store(true);
      return 0;
    };
    co_await run_blocking<int>(std::move(work));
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

TEST(Blocking, SpreadRunsEveryCallOnceAndFinishesWhileThePoolIsBusy) {
  // Every pool thread is held up: the caller makes every call itself.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (size_t i = 0; i < blocking_threads(); ++i) {
    detail::post_blocking([released] { released.wait(); });
  }
  std::vector<std::atomic<int>> calls(1000);
  spread(calls.size(), 7, [&](size_t i) { ++calls[i]; });
  release.set_value();
  for (size_t i = 0; i < calls.size(); ++i) ASSERT_EQ(calls[i].load(), 1) << i;

  // With the pool free, helpers take part of the calls.
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::atomic<size_t> made{0};
  spread(400, 7, [&](size_t) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    ++made;
    std::lock_guard lock(mutex);
    threads.insert(std::this_thread::get_id());
  });
  EXPECT_EQ(made.load(), 400u);
  EXPECT_GT(threads.size(), 1u);
  spread(0, 7, [](size_t) { FAIL() << "no calls to make"; });

  // The caller's own work runs while a helper makes the one call.
  std::atomic<bool> called{false};
  bool ran = false;
  spread(1, 1, [&](size_t) { called = true; }, [&] {
    ran = true;
    for (int i = 0; i < 1000 && !called; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(called.load()) << "the helper made the call meanwhile";
  });
  EXPECT_TRUE(ran);
  spread(0, 1, [](size_t) {}, [&] { ran = false; });
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace vorel::runtime
