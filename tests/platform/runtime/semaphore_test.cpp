/*
 * Checks a counting semaphore and the asynchronous mutex, above all that waiters are served
 * strictly in the order they came. Each test takes or withholds the permits first, polls waiters()
 * until its tasks have queued, and then releases, closes or aborts to see who gets through.
 */
#include "platform/runtime/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/runtime/async_mutex.h"
#include "platform/runtime/spawn.h"
#include "tests/support/run_task.h"

namespace vorel::runtime {
namespace {

using testing::eventually;
using testing::run_task;

TEST(Semaphore, PermitsReturnWhenDroppedUnlessForgotten) {
  auto semaphore = Semaphore::create(3);
  {
    auto two = semaphore->try_acquire(2);
    ASSERT_TRUE(two);
    EXPECT_EQ(semaphore->available(), 1u);
    // One permit is left and two are asked for: the request is refused whole and takes nothing, as
    // the return to 3 below shows.
    EXPECT_FALSE(semaphore->try_acquire(2));
  }
  EXPECT_EQ(semaphore->available(), 3u);
  // Forgetting a permit removes it for good, so the total drops from 3 to 2.
  semaphore->try_acquire(1)->forget();
  EXPECT_EQ(semaphore->available(), 2u);
}

TEST(Semaphore, LargeHeadWaiterHoldsBackLaterSmallOnes) {
  auto semaphore = Semaphore::create(2);
  auto held = semaphore->try_acquire(2);
  // The large waiter adds 10 and the small one 1, so the sum tells which of them got through.
  std::atomic<int> granted{0};
  auto big = spawn([](std::shared_ptr<Semaphore> s, std::atomic<int>& granted) -> Task<void> {
    auto permit = co_await s->acquire(2);
    granted += 10;
  }(semaphore, granted));
  EXPECT_TRUE(eventually([&] { return semaphore->waiters() == 1; }));
  // A free permit is not enough for the head, and the small waiter queues behind it.
  held->forget();
  // The two held permits were forgotten, so this makes exactly one available: enough for the small
  // waiter but not for the large one at the head.
  semaphore->add_permits(1);
  auto small = spawn([](std::shared_ptr<Semaphore> s, std::atomic<int>& granted) -> Task<void> {
    auto permit = co_await s->acquire(1);
    granted += 1;
  }(semaphore, granted));
  EXPECT_TRUE(eventually([&] { return semaphore->waiters() == 2; }));
  EXPECT_EQ(granted, 0);
  EXPECT_EQ(semaphore->available(), 1u);
  // Aborting the head lets the small waiter through.
  big.abort();
  EXPECT_TRUE(eventually([&] { return granted == 1; }));
}

TEST(Semaphore, CloseFailsWaitersAndLaterAcquires) {
  auto semaphore = Semaphore::create(0);
  std::atomic<int> result{-1};
  spawn([](std::shared_ptr<Semaphore> s, std::atomic<int>& result) -> Task<void> {
    // has_value() turns the initial -1 into 0 when the acquire is refused and into 1 when it is
    // granted.
    result = (co_await s->acquire()).has_value();
  }(semaphore, result));
  EXPECT_TRUE(eventually([&] { return semaphore->waiters() == 1; }));
  semaphore->close();
  EXPECT_TRUE(eventually([&] { return result == 0; }));
  EXPECT_EQ(semaphore->waiters(), 0u);
  // After the close even a request for zero permits is refused, though it would need none.
  EXPECT_FALSE(semaphore->try_acquire(0));
}

TEST(AsyncMutex, SerialisesCriticalSectionsInArrivalOrder) {
  auto mutex = std::make_shared<AsyncMutex>();
  auto order = std::make_shared<std::vector<int>>();
  // Holding the lock from the start makes all three tasks queue up; resetting it below lets the
  // first one in, and each guard's end admits the next.
  auto first = mutex->try_lock();
  ASSERT_TRUE(first);
  std::vector<AbortHandle> handles;
  for (int i = 0; i < 3; ++i) {
    handles.push_back(spawn([](auto mutex, auto order, int i) -> Task<void> {
      auto guard = co_await mutex->lock();
      order->push_back(i);
    }(mutex, order, i)));
    // Each parks before the next starts, so arrival order is spawn order.
    EXPECT_TRUE(eventually([&] { return mutex->waiters() == size_t(i) + 1; }));
  }
  EXPECT_TRUE(order->empty());
  first.reset();
  // Waits for the tasks to finish before `order` is read, since they write to it without any other
  // lock.
  EXPECT_TRUE(eventually([&] {
    for (auto& h : handles) if (!h.is_finished()) return false;
    return true;
  }));
  EXPECT_EQ(*order, (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace vorel::runtime
