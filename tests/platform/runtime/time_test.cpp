/*
 * Checks the helpers that bound or combine waits: with_timeout gives an optional, within folds the
 * time-out into a Result, and race reports both sides. The main concern is what happens to the
 * side that is cut off: its wait must end early, and a value it had not yet taken must remain for
 * a later receive. The slow tasks sleep for 60 seconds, so a helper that waited for them would
 * stand out.
 */
#include "platform/runtime/time.h"

#include <gtest/gtest.h>

#include "platform/runtime/oneshot.h"
#include "tests/support/run_task.h"

namespace vorel::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run_task;

Task<int> answer_after(Duration delay) {
  co_await sleep_for(delay);
  co_return 42;
}

TEST(WithTimeout, ReturnsTheValueOrNothing) {
  run_task([]() -> Task<void> {
    EXPECT_EQ(co_await with_timeout(1s, answer_after(1ms)), 42);
    const auto start = Clock::now();
    EXPECT_EQ(co_await with_timeout(20ms, answer_after(60s)), std::nullopt);
    // The bound leaves a slow machine plenty of room over the 20 ms and is still far below the 60
    // s of the cancelled task.
    EXPECT_LT(Clock::now() - start, 5s);
  }());
}

// A value with no empty form, as a Result of a connection has none.
struct NoEmptyForm {
  // With this as the only constructor from a value there is no default one, so with_timeout can't
  // create an empty result to fill in later.
  explicit NoEmptyForm(int v) : value(v) {}
  int value;
};

Task<NoEmptyForm> no_empty_form_after(Duration delay) {
  co_await sleep_for(delay);
  co_return NoEmptyForm(7);
}

TEST(WithTimeout, TakesValuesWithoutAnEmptyForm) {
  run_task([]() -> Task<void> {
    auto quick = co_await with_timeout(1s, no_empty_form_after(1ms));
    EXPECT_TRUE(quick.has_value() && quick->value == 7);
    auto late = co_await with_timeout(20ms, no_empty_form_after(60s));
    EXPECT_FALSE(late.has_value());
  }());
}

TEST(WithTimeout, CancelsAPrimitiveWaitAndPropagatesFailures) {
  run_task([]() -> Task<void> {
    auto [tx, rx] = oneshot<int>();
    // recv() itself gives an optional, so the result is nested; here the outer level is empty,
    // which means timed out and not that the sender is gone.
    EXPECT_EQ(co_await with_timeout(10ms, rx.recv()), std::nullopt);
    tx.send(3);  // the timed-out wait left the value for a later receive
    EXPECT_EQ(co_await rx.recv(), 3);

    bool caught = false;
    try {
      // The co_return is never reached, but it makes the lambda a coroutine. Without it the
      // exception would be thrown by the call itself, before with_timeout could pass it on.
      co_await with_timeout(1s, []() -> Task<int> {
        throw std::runtime_error("inner");
        co_return 0;
      }());
    } catch (const std::runtime_error&) {
      caught = true;
    }
    EXPECT_TRUE(caught);
  }());
}

}  // namespace
}  // namespace vorel::runtime

namespace vorel::runtime {
namespace {

// Takes the result by value, so that it lives in the coroutine's frame across the sleep.
Task<Result<int>> result_after(Duration delay, Result<int> result) {
  co_await sleep_for(delay);
  co_return result;
}

TEST(Within, FlattensTheTimeOutIntoTheResult) {
  run_task([]() -> Task<void> {
    EXPECT_EQ(co_await within(1s, result_after(1ms, 7), "late"), 7);
    // A failure that arrives in time keeps its own message, and "late" isn't used; is_timed_out
    // tells the two kinds of failure apart.
    auto refused = co_await within(1s, result_after(1ms, fail(Error::protocol("no"))), "late");
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "no");
    EXPECT_FALSE(is_timed_out(refused.error()));
    auto late = co_await within(20ms, result_after(60s, 7), "the peer went silent");
    EXPECT_FALSE(late);
    EXPECT_TRUE(is_timed_out(late.error()));
    EXPECT_EQ(late.error().display(), "the peer went silent");
  }());
}

TEST(Race, KeepsBothValuesWhenBothAreReady) {
  testing::run_task([]() -> Task<void> {
    auto [tx_a, rx_a] = oneshot<int>();
    auto [tx_b, rx_b] = oneshot<int>();
    tx_a.send(1);
    tx_b.send(2);
    // Both values are there before the race starts, so stopping at the first one and dropping the
    // other would lose a value already taken from its channel.
    auto both = co_await race(rx_a.recv(), rx_b.recv());
    // Whatever the order, neither ready value is dropped.
    EXPECT_EQ(both.first, std::optional<std::optional<int>>(1));
    EXPECT_EQ(both.second, std::optional<std::optional<int>>(2));

    auto [tx_c, rx_c] = oneshot<int>();
    // Nothing has been sent on this channel, so the 5 ms sleep wins and the receive is cancelled.
    auto one = co_await race(rx_c.recv(), sleep_for_value(std::chrono::milliseconds(5)));
    EXPECT_FALSE(one.first);
    EXPECT_TRUE(one.second);
    tx_c.send(3);  // the cancelled receive took nothing
    EXPECT_EQ(co_await rx_c.recv(), 3);
  }());
}

}  // namespace
}  // namespace vorel::runtime
