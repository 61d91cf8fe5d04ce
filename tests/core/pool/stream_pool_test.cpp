#include "core/src/pool/stream_pool.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/runtime/spawn.h"
#include "tests/support/run_task.h"

namespace vorel::pool {
namespace {

using namespace std::chrono_literals;
using runtime::Task;
using testing::eventually;
using testing::run_task;

// A stand-in for a pair of stream halves: counts how many were closed (destroyed while valid).
struct FakeStream {
  // Zero marks a moved-from object. Moving a stream into a lease or a result therefore does not
  // count as closing it; only the object that still holds the id counts when it is destroyed.
  int id = 0;
  std::shared_ptr<std::atomic<int>> closed;
  FakeStream(int id, std::shared_ptr<std::atomic<int>> closed) : id(id), closed(std::move(closed)) {}
  FakeStream(FakeStream&& other) noexcept : id(std::exchange(other.id, 0)), closed(other.closed) {}
  FakeStream& operator=(FakeStream&& other) noexcept {
    id = std::exchange(other.id, 0);
    closed = other.closed;
    return *this;
  }
  ~FakeStream() {
    if (id != 0) ++*closed;
  }
};

using Pool = BasicStreamPool<FakeStream>;
using Lease = Pool::Handle;

// An in-memory stream factory whose opens can be made to fail or to hang.
struct Factory {
  // Incremented as a stream is made, so it is both the number of opens that succeeded and the id
  // of the latest stream.
  std::atomic<int> opened{0};
  std::atomic<bool> failing{false};
  std::atomic<bool> hanging{false};
  std::shared_ptr<std::atomic<int>> closed = std::make_shared<std::atomic<int>>(0);

  StreamFactory<FakeStream> make() {
    // The opener points at this factory, so the factory has to outlive the pool; the tests declare
    // it first. The flags are read when an open runs, so a test can change them after the pool is
    // built.
    return [this]() -> Task<Result<FakeStream>> {
      // Outlasts every acquire timeout used here, so a hanging open ends only when its task is
      // aborted.
      if (hanging) co_await runtime::sleep_for(60s);
      if (failing) co_return fail(Error::closed("connection lost"));
      co_return FakeStream(++opened, closed);
    };
  }
};

// One stream per session key makes the calls of a session run one after another, whatever the
// shared limit is.
PoolConfig config(size_t shared_max, std::chrono::milliseconds timeout = 2000ms) {
  return {.shared_max = shared_max, .session_max = 1, .acquire_timeout = timeout};
}

// Acquires on another task; the outcome lands in `slot`.
struct PendingAcquire {
  std::shared_ptr<std::optional<Pool::AcquireResult>> outcome =
      std::make_shared<std::optional<Pool::AcquireResult>>();
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  runtime::AbortHandle handle;

  // The task holds the pool by reference, so the pool must outlive it. The outcome and the flag
  // are passed as shared pointers, so they stay valid even if this object goes first.
  PendingAcquire(const Pool& pool, PoolKey key) {
    handle = runtime::spawn(
        [](const Pool& pool, PoolKey key, auto outcome, auto done) -> Task<void> {
          auto result = co_await pool.acquire(std::move(key));
          // The outcome is stored before the flag is set, so whoever sees `finished()` return true
          // can read the result.
          outcome->emplace(std::move(result));
          *done = true;
        }(pool, std::move(key), outcome, done));
  }
  bool finished() const { return *done; }
  // Valid only once `finished()` is true; until then the optional is empty.
  Pool::AcquireResult& result() { return **outcome; }
};

// Holds each lease while taking the next, so `count` streams are out at the same time. Without a
// key they come from the shared pool.
std::vector<Lease> acquire_all(const Pool& pool, int count, PoolKey key = std::nullopt) {
  std::vector<Lease> leases;
  run_task([](const Pool& pool, int count, PoolKey key, std::vector<Lease>& out) -> Task<void> {
    for (int i = 0; i < count; ++i) {
      auto lease = co_await pool.acquire(key);
      EXPECT_TRUE(lease);
      out.push_back(std::move(*lease));
    }
  }(pool, count, key, leases));
  return leases;
}

TEST(StreamPool, NinthAcquireGetsTheFirstReturnedStreamByHandOff) {
  Factory factory;
  Pool pool(config(8), factory.make());
  auto leases = acquire_all(pool, 8);
  EXPECT_EQ(factory.opened, 8);

  PendingAcquire ninth(pool, std::nullopt);
  // The ninth caller must be queued before a lease ends; otherwise the stream would go idle and no
  // hand-off would be tested.
  EXPECT_TRUE(eventually([&] { return pool.waiter_count(std::nullopt) == 1; }));
  EXPECT_FALSE(ninth.finished());
  const int returned_id = leases[3].stream().id;
  leases.erase(leases.begin() + 3);  // the lease ends: returned, not discarded
  ASSERT_TRUE(eventually([&] { return ninth.finished(); }));
  ASSERT_TRUE(ninth.result());
  EXPECT_EQ(ninth.result()->stream().id, returned_id);
  EXPECT_EQ(factory.opened, 8);
  // The stream went straight to the waiter without becoming idle, and the pool still has its eight
  // streams.
  EXPECT_EQ(pool.idle_count(std::nullopt), 0u);
  EXPECT_EQ(pool.open_count(std::nullopt), 8u);
}

TEST(StreamPool, WaitingPastTheDeadlineFailsWithPoolFull) {
  Factory factory;
  Pool pool(config(1, 50ms), factory.make());
  auto leases = acquire_all(pool, 1);
  PendingAcquire waiter(pool, std::nullopt);
  ASSERT_TRUE(eventually([&] { return waiter.finished(); }));
  ASSERT_FALSE(waiter.result());
  EXPECT_STREQ(waiter.result().error().reason(), "POOL_FULL");
  EXPECT_EQ(waiter.result().error().display(),
            "stream pool full: acquire timed out waiting for a free stream");
}

TEST(StreamPool, SessionPoolsSerialiseTheirCallsIndependently) {
  Factory factory;
  Pool pool(config(8), factory.make());
  auto first = acquire_all(pool, 1, key_for_session(7));
  PendingAcquire same_session(pool, key_for_session(7));
  PendingAcquire other_session(pool, key_for_session(8));
  // Session 8 has its own limit of one, so it gets a stream while the second call of session 7
  // still waits for the first.
  ASSERT_TRUE(eventually([&] { return other_session.finished(); }));
  EXPECT_TRUE(other_session.result());
  EXPECT_TRUE(eventually([&] { return pool.waiter_count(key_for_session(7)) == 1; }));
  EXPECT_FALSE(same_session.finished());
  EXPECT_EQ(pool.waiter_count(key_for_session(8)), 0u);
  first.clear();
  ASSERT_TRUE(eventually([&] { return same_session.finished(); }));
  EXPECT_TRUE(same_session.result());
  // The key is the session number as four little-endian bytes. The explicit length is needed
  // because the text would otherwise stop at the first zero byte. Session 0 has no key and so uses
  // the shared pool.
  EXPECT_EQ(*key_for_session(7), std::string("\x07\x00\x00\x00", 4));
  EXPECT_EQ(key_for_session(0), std::nullopt);
}

TEST(StreamPool, DiscardWakesAWaiterThatOpensANewStream) {
  Factory factory;
  Pool pool(config(1), factory.make());
  auto leases = acquire_all(pool, 1);
  PendingAcquire waiter(pool, std::nullopt);
  EXPECT_TRUE(eventually([&] { return pool.waiter_count(std::nullopt) == 1; }));
  // A discard closes the stream at once instead of returning it. The waiter receives the freed
  // slot, not a stream, and must open its own.
  leases[0].discard();
  EXPECT_EQ(*factory.closed, 1);
  ASSERT_TRUE(eventually([&] { return waiter.finished(); }));
  ASSERT_TRUE(waiter.result());
  EXPECT_EQ(waiter.result()->stream().id, 2);  // a new stream, not the discarded one
  EXPECT_EQ(pool.open_count(std::nullopt), 1u);
}

TEST(StreamPool, ReturnSkipsAWaiterThatTimedOut) {
  Factory factory;
  Pool pool(config(1, 100ms), factory.make());
  auto leases = acquire_all(pool, 1);
  PendingAcquire early(pool, std::nullopt);
  EXPECT_TRUE(eventually([&] { return pool.waiter_count(std::nullopt) == 1; }));
  ASSERT_TRUE(eventually([&] { return early.finished(); }));
  EXPECT_FALSE(early.result());
  // The waiter that timed out is still at the head of the queue; `late` queues behind it.
  PendingAcquire late(pool, std::nullopt);
  // The count is 1 although the expired entry is still queued, so only live waiters are counted.
  // `late` has the same 100 ms deadline, so the lease is returned as soon as it is seen waiting.
  EXPECT_TRUE(eventually([&] { return pool.waiter_count(std::nullopt) == 1; }));
  leases.clear();
  ASSERT_TRUE(eventually([&] { return late.finished(); }));
  ASSERT_TRUE(late.result());
  EXPECT_EQ(late.result()->stream().id, 1);
  EXPECT_EQ(pool.idle_count(std::nullopt), 0u);
}

TEST(StreamPool, FailingFactoryLetsEachWaiterTryInTurn) {
  Factory factory;
  Pool pool(config(1), factory.make());
  auto leases = acquire_all(pool, 1);
  std::vector<std::unique_ptr<PendingAcquire>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::make_unique<PendingAcquire>(pool, std::nullopt));
    // Waiting for each count before starting the next acquire fixes the order of the queue.
    EXPECT_TRUE(eventually([&] { return pool.waiter_count(std::nullopt) == size_t(i) + 1; }));
  }
  // Must be set before the discard, which wakes the first waiter and lets it open right away.
  factory.failing = true;
  leases[0].discard();
  for (auto& waiter : waiters) {
    // One discard has to serve all three: each failed open gives its slot back and wakes the next
    // waiter. A break in that chain would show as POOL_FULL after the timeout.
    ASSERT_TRUE(eventually([&] { return waiter->finished(); }));
    ASSERT_FALSE(waiter->result());
    EXPECT_STREQ(waiter->result().error().reason(), "STREAM_OPEN_FAILED");
    EXPECT_EQ(waiter->result().error().display(), "stream factory failed: connection lost");
  }
  EXPECT_EQ(pool.open_count(std::nullopt), 0u);
}

TEST(StreamPool, ReturnedStreamsAreReusedLastInFirstOut) {
  Factory factory;
  Pool pool(config(8), factory.make());
  auto leases = acquire_all(pool, 2);
  leases.pop_back();  // stream 2 returned
  leases.pop_back();  // stream 1 returned last
  auto again = acquire_all(pool, 1);
  EXPECT_EQ(again[0].stream().id, 1);
  EXPECT_EQ(factory.opened, 2);
}

TEST(StreamPool, IdleStreamsThatFailTheReuseCheckAreReplaced) {
  Factory factory;
  // The third argument decides whether an idle stream may be lent out again; here it turns down
  // stream 1.
  Pool pool(config(1), factory.make(), [](const FakeStream& stream) { return stream.id != 1; });
  acquire_all(pool, 1).clear();  // stream 1 goes idle, but can no longer carry a call
  auto again = acquire_all(pool, 1);
  EXPECT_EQ(again[0].stream().id, 2);
  EXPECT_EQ(*factory.closed, 1);
  // The rejected stream was closed and its slot passed to stream 2, so the limit of one still
  // holds.
  EXPECT_EQ(pool.open_count(std::nullopt), 1u);
}

TEST(StreamPool, AbandonedOpenFreesItsSlot) {
  Factory factory;
  factory.hanging = true;
  Pool pool(config(1), factory.make());
  PendingAcquire stuck(pool, std::nullopt);
  // The slot is taken as soon as the open starts, before there is a stream. If the abort did not
  // give it back, a pool of one could never open again.
  ASSERT_TRUE(eventually([&] { return pool.open_count(std::nullopt) == 1; }));
  stuck.handle.abort();
  ASSERT_TRUE(eventually([&] { return pool.open_count(std::nullopt) == 0; }));
  factory.hanging = false;
  // The hanging open never reached the counter, so the first stream made still gets id 1.
  EXPECT_EQ(acquire_all(pool, 1)[0].stream().id, 1);
}

TEST(StreamPool, HandOffToAnAbortedWaiterGoesIdleInstead) {
  Factory factory;
  Pool pool(config(1), factory.make());
  auto leases = acquire_all(pool, 1);
  PendingAcquire waiter(pool, std::nullopt);
  EXPECT_TRUE(eventually([&] { return pool.waiter_count(std::nullopt) == 1; }));
  waiter.handle.abort();
  // An abort takes effect later on the task's side, so the count is read only after the task has
  // finished.
  ASSERT_TRUE(eventually([&] { return waiter.handle.is_finished(); }));
  EXPECT_EQ(pool.waiter_count(std::nullopt), 0u);
  leases.clear();
  // With no live waiter left, the returned stream is kept for reuse; it is neither lost with the
  // aborted task nor closed.
  EXPECT_EQ(pool.idle_count(std::nullopt), 1u);
  EXPECT_EQ(*factory.closed, 0);
}

}  // namespace
}  // namespace vorel::pool

namespace vorel::pool {
namespace {

// What a waiter without a task was woken with; filled on a runtime thread.
struct ParkedOutcome {
  std::mutex mutex;
  std::optional<ParkedWake<FakeStream>> wake;
  bool woken() {
    std::lock_guard lock(mutex);
    return wake.has_value();
  }
};

std::shared_ptr<ParkedWaiter<FakeStream>> park(const Pool& pool,
                                               std::shared_ptr<ParkedOutcome> outcome) {
  return pool.wait_parked(std::nullopt, [outcome](ParkedWake<FakeStream> wake) {
    std::lock_guard lock(outcome->mutex);
    outcome->wake.emplace(std::move(wake));
  });
}

// Waiters without a task queue with task waiters, first come first served: a returned stream
// goes to the oldest live one, a freed slot sends it a retry, and its deadline fails it.
TEST(StreamPool, WaitersWithoutATaskGetHandOffsRetriesAndTimeOuts) {
  Factory factory;
  Pool pool(config(2, 300ms), factory.make());
  {
    auto idle = acquire_all(pool, 1);
  }
  EXPECT_EQ(park(pool, std::make_shared<ParkedOutcome>()), nullptr);  // a stream is idle
  auto leases = acquire_all(pool, 2);

  auto first = std::make_shared<ParkedOutcome>(), withdrawn = std::make_shared<ParkedOutcome>(),
       second = std::make_shared<ParkedOutcome>(), late = std::make_shared<ParkedOutcome>();
  ASSERT_NE(park(pool, first), nullptr);
  auto gone = park(pool, withdrawn);
  ASSERT_NE(gone, nullptr);
  EXPECT_TRUE(gone->cancel());
  PendingAcquire task(pool, std::nullopt);
  ASSERT_TRUE(eventually([&] { return pool.waiter_count(std::nullopt) == 2; }));
  ASSERT_NE(park(pool, second), nullptr);
  EXPECT_EQ(pool.waiter_count(std::nullopt), 3u);

  const int returned_id = leases[0].stream().id;
  leases.erase(leases.begin());  // returned: handed to the oldest live waiter
  ASSERT_TRUE(eventually([&] { return first->woken(); }));
  auto* handed = std::get_if<Lease>(&*first->wake);
  ASSERT_NE(handed, nullptr);
  EXPECT_EQ(handed->stream().id, returned_id);
  EXPECT_FALSE(withdrawn->woken());

  leases[0].discard();  // a slot freed: the task waiter, next in line, opens a stream
  ASSERT_TRUE(eventually([&] { return task.finished(); }));
  ASSERT_TRUE(task.result());
  task.result() = std::unexpected(AcquireError::pool_closed());  // its lease ends: handed on
  ASSERT_TRUE(eventually([&] { return second->woken(); }));
  EXPECT_NE(std::get_if<Lease>(&*second->wake), nullptr);

  ASSERT_NE(park(pool, late), nullptr);
  ASSERT_TRUE(eventually([&] { return late->woken(); }));
  auto* failure = std::get_if<AcquireError>(&*late->wake);
  ASSERT_NE(failure, nullptr);
  EXPECT_STREQ(failure->reason(), "POOL_FULL");
  EXPECT_FALSE(withdrawn->woken());
}

TEST(StreamPool, AFreedSlotSendsAWaiterWithoutATaskARetry) {
  Factory factory;
  Pool pool(config(1), factory.make());
  auto leases = acquire_all(pool, 1);
  auto retried = std::make_shared<ParkedOutcome>();
  ASSERT_NE(park(pool, retried), nullptr);
  leases[0].discard();
  ASSERT_TRUE(eventually([&] { return retried->woken(); }));
  auto* retry = std::get_if<detail::RetryToken<FakeStream>>(&*retried->wake);
  ASSERT_NE(retry, nullptr);
  retry->consume();
  auto again = acquire_all(pool, 1);  // the retry's acquire opens a stream in the freed slot
  EXPECT_EQ(factory.opened, 2);
}

}  // namespace
}  // namespace vorel::pool
