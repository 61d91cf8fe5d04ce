/*
 * Checks a channel that carries a single value: sent before or after the receiver waits, given up
 * by either side, or awaited with a deadline. Where the order matters, a plain thread holds the
 * sender and polls receiver_waiting() before it sends. recv_until returns a nested optional, whose
 * outer level tells a time-out from an answer and whose inner level tells a value from a sender
 * that is gone.
 */
#include "platform/runtime/oneshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/run_task.h"

namespace vorel::runtime {
namespace {

using testing::eventually;
using testing::run_task;

TEST(OneShot, DeliversTheValueSentBeforeOrAfterTheReceiverWaits) {
  auto [early_tx, early_rx] = oneshot<int>();
  // The send succeeds with nobody waiting yet, and the value is kept for the receiver.
  EXPECT_TRUE(early_tx.send(1));
  run_task([](OneShotReceiver<int> rx) -> Task<void> { EXPECT_EQ(co_await rx.recv(), 1); }(
      std::move(early_rx)));

  auto [late_tx, late_rx] = oneshot<int>();
  std::thread sender([tx = std::move(late_tx)]() mutable {
    EXPECT_TRUE(eventually([&] { return tx.receiver_waiting(); }));
    tx.send(2);
  });
  run_task([](OneShotReceiver<int> rx) -> Task<void> { EXPECT_EQ(co_await rx.recv(), 2); }(
      std::move(late_rx)));
  sender.join();
}

TEST(OneShot, DroppedSenderEndsTheWait) {
  auto [tx, rx] = oneshot<int>();
  { auto drop = std::move(tx); }
  run_task([](OneShotReceiver<int> rx) -> Task<void> {
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  }(std::move(rx)));
}

TEST(OneShot, SenderSeesTheReceiverGone) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_FALSE(tx.is_closed());
  { auto drop = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  // The result tells the sender that the value reached nobody.
  EXPECT_FALSE(tx.send(1));
}

TEST(OneShot, RecvUntilTimesOutWithoutLosingALaterValue) {
  auto [tx, rx] = oneshot<int>();
  std::atomic<bool> timed_out{false};
  // Sends only once the first wait has run out and the second one is parked.
  std::thread sender([tx = std::move(tx), &timed_out]() mutable {
    // receiver_waiting() is true during the first wait as well, so timed_out must be tested too,
    // or the value could arrive before the first deadline.
    EXPECT_TRUE(eventually([&] { return timed_out && tx.receiver_waiting(); }));
    tx.send(7);
  });
  run_task([](OneShotReceiver<int> rx, std::atomic<bool>& timed_out) -> Task<void> {
    auto first = co_await rx.recv_until(Clock::now() + std::chrono::milliseconds(10));
    EXPECT_EQ(first, std::nullopt);  // timed out
    timed_out = true;
    auto second = co_await rx.recv_until(Clock::now() + std::chrono::seconds(5));
    // The outer optional is set because the wait ended in time, and the inner one holds the 7.
    EXPECT_EQ(second, std::optional<std::optional<int>>(7));
  }(std::move(rx), timed_out));
  // The thread refers to timed_out, a local of this test, so it must end before the test returns.
  sender.join();
}

TEST(OneShot, RecvUntilReportsADroppedSenderAsEnded) {
  auto [tx, rx] = oneshot<int>();
  { auto drop = std::move(tx); }
  run_task([](OneShotReceiver<int> rx) -> Task<void> {
    auto outcome = co_await rx.recv_until(Clock::now() + std::chrono::seconds(5));
    // Ended, not timed out.
    EXPECT_EQ(outcome, std::optional<std::optional<int>>(std::optional<int>()));
  }(std::move(rx)));
}

}  // namespace
}  // namespace vorel::runtime
