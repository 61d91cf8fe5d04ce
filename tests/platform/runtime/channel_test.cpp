/*
 * Checks a bounded channel: order of delivery, slots held by permits, the queue of waiting
 * senders, and what closing or aborting does to those who wait. Spawned tasks run on their own, so
 * a test first polls waiters() or waiting() until the task has parked and only then closes, aborts
 * or receives. Without that step it could pass without ever reaching the waiting path.
 */
#include "platform/runtime/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/runtime/spawn.h"
#include "platform/runtime/time.h"
#include "tests/support/run_task.h"

namespace vorel::runtime {
namespace {

using testing::eventually;
using testing::run_task;

TEST(Channel, DeliversInOrderAndEndsWhenSendersAreGone) {
  run_task([]() -> Task<void> {
    auto [tx, rx] = channel<int>(4);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(co_await tx.send(i));
    { auto drop = std::move(tx); }
    // The sender is already gone here, yet the three queued values still arrive; only then does
    // recv report the end with nullopt.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(co_await rx.recv(), i);
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  }());
}

TEST(Channel, ReservedSlotsCountAgainstCapacity) {
  auto [tx, rx] = channel<int>(2);
  auto first = tx.try_reserve();
  auto second = tx.try_reserve();
  ASSERT_TRUE(first && second);
  // Nothing has been sent, but the two permits alone use up the capacity of 2.
  EXPECT_EQ(tx.try_reserve().error(), TrySendError::kFull);
  { auto unused = std::move(*second); }  // an unused permit gives its slot back
  // This permit is a temporary, so its slot is free again at the end of the statement.
  EXPECT_TRUE(tx.try_reserve());
  first->send(7);
  EXPECT_EQ(rx.try_recv(), 7);
}

TEST(Channel, WaitingReserversAreServedFirstInFirstOut) {
  auto [tx, rx] = channel<int>(1);
  auto order = std::make_shared<std::vector<int>>();
  auto mutex = std::make_shared<std::mutex>();
  // Takes the only slot, so that every reserve below has to wait.
  ASSERT_TRUE(tx.try_send(-1));
  for (int i = 0; i < 4; ++i) {
    spawn([](Sender<int> tx, int i, auto order, auto mutex) -> Task<void> {
      auto permit = co_await tx.reserve();
      {
        std::lock_guard lock(*mutex);
        order->push_back(i);
      }
      // Refills the only slot, so the next producer gets its permit only after this value has been
      // received. The values therefore come out as -1, 0, 1, 2, 3.
      permit->send(i);
    }(tx, i, order, mutex));
    // Each producer parks before the next starts, so queue order is spawn order.
    EXPECT_TRUE(eventually([&] { return tx.waiters() == size_t(i) + 1; }));
  }
  run_task([](Receiver<int>& rx) -> Task<void> {
    for (int expected = -1; expected < 4; ++expected) EXPECT_EQ(co_await rx.recv(), expected);
  }(rx));
  // Each producer records itself before it sends, so having received 3 means all four entries are
  // in.
  EXPECT_EQ(*order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(Channel, ClosingTheReceiverFailsWaitingAndLaterReservations) {
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  // -1 means still waiting, 0 that the reservation was refused, 1 that it was granted.
  std::atomic<int> result{-1};
  spawn([](Sender<int> tx, std::atomic<int>& result) -> Task<void> {
    result = (co_await tx.reserve()).has_value();
  }(tx, result));
  EXPECT_TRUE(eventually([&] { return tx.waiters() == 1; }));
  EXPECT_EQ(result, -1);
  rx.close();
  EXPECT_TRUE(eventually([&] { return result == 0; }));
  EXPECT_EQ(tx.try_send(2).error(), TrySendError::kClosed);
  EXPECT_EQ(rx.try_recv(), 1);  // what was queued before the close stays receivable
}

TEST(Channel, AbortWhileWaitingReleasesNothingAndLetsOthersThrough) {
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(0));
  std::atomic<bool> resumed{false};
  auto handle = spawn([](Sender<int> tx, std::atomic<bool>& resumed) -> Task<void> {
    auto permit = co_await tx.reserve();
    resumed = true;
  }(tx, resumed));
  EXPECT_TRUE(eventually([&] { return tx.waiters() == 1; }));
  handle.abort();
  EXPECT_TRUE(eventually([&] { return handle.is_finished(); }));
  EXPECT_FALSE(resumed);
  EXPECT_EQ(tx.waiters(), 0u);  // the abort took the waiter off the queue
  EXPECT_EQ(rx.try_recv(), 0);
  // Receiving the 0 freed the slot the aborted task had queued for. Had it been handed to that
  // task, this send would fail as full.
  EXPECT_TRUE(tx.try_send(1));  // the aborted waiter holds no slot
}

TEST(Channel, AbortedReceiveLeavesTheValueForTheNextOne) {
  auto [tx, rx] = channel<int>(1);
  // The aborted task and the test both use the receiver, so it moves into shared ownership.
  auto shared_rx = std::make_shared<Receiver<int>>(std::move(rx));
  auto handle = spawn([](std::shared_ptr<Receiver<int>> rx) -> Task<void> {
    co_await rx->recv();
    // An abort unwinds the task from inside the co_await, so reaching this line means that the
    // receive returned.
    ADD_FAILURE() << "aborted receive resumed";
  }(shared_rx));
  EXPECT_TRUE(eventually([&] { return shared_rx->waiting(); }));
  handle.abort();
  EXPECT_TRUE(eventually([&] { return handle.is_finished(); }));
  EXPECT_FALSE(shared_rx->waiting());
  ASSERT_TRUE(tx.try_send(5));
  EXPECT_EQ(shared_rx->try_recv(), 5);
}

}  // namespace
}  // namespace vorel::runtime
