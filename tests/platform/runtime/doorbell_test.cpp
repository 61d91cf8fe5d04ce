/*
 * Checks that a doorbell keeps at most one ring for a later wait and that a ring wakes a task
 * already parked. The tests poll waiting() to know that a task has parked before they ring.
 */
#include "platform/runtime/doorbell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/runtime/spawn.h"
#include "tests/support/run_task.h"

namespace vorel::runtime {
namespace {

using testing::eventually;
using testing::run_task;

// Turns the end of a wait into a value, so that the caller's flag changes only after the wait has
// returned.
Task<bool> rung(std::shared_ptr<Doorbell> bell) {
  co_await bell->wait();
  co_return true;
}

TEST(Doorbell, ARingBeforeTheWaitIsKeptAndSeveralCountAsOne) {
  auto bell = std::make_shared<Doorbell>();
  bell->ring();
  bell->ring();
  run_task([](std::shared_ptr<Doorbell> bell) -> Task<void> {
    co_await bell->wait();  // the kept ring
  }(bell));
  // A second kept ring would let the next wait return without parking.
  std::atomic<bool> woke{false};
  spawn([](std::shared_ptr<Doorbell> bell, std::atomic<bool>& woke) -> Task<void> {
    woke = co_await rung(bell);
  }(bell, woke));
  EXPECT_TRUE(eventually([&] { return bell->waiting(); }))
      << "two rings before a wait woke two waits";
  EXPECT_FALSE(woke);
  bell->ring();
  EXPECT_TRUE(eventually([&] { return woke.load(); }));
  EXPECT_FALSE(bell->waiting());
}

TEST(Doorbell, ARingFromAnotherThreadWakesTheWaiter) {
  auto bell = std::make_shared<Doorbell>();
  // Rings only once the main task has parked; an earlier ring would be kept, and the wake from
  // another thread would go untested.
  std::thread ringer([bell] {
    EXPECT_TRUE(eventually([&] { return bell->waiting(); }));
    bell->ring();
  });
  run_task([](std::shared_ptr<Doorbell> bell) -> Task<void> { co_await bell->wait(); }(bell));
  ringer.join();
}

}  // namespace
}  // namespace vorel::runtime
