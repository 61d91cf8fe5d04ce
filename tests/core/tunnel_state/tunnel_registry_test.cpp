// TunnelRegistry: ticket cap, time to live, expiry and single redemption, on a clock the tests
// move by hand.
#include "core/src/tunnel_state/tunnel_registry.h"

#include <gtest/gtest.h>

namespace vorel::tunnel {
namespace {

using std::chrono::seconds;
using Clock = tunnel_state::TunnelRegistry::Clock;

// The registry stores targets without connecting, so nothing has to listen at this address.
std::vector<tunnel_state::TunnelTarget> one_target() {
  return {tunnel_state::TunnelTarget{*net::SocketAddr::parse("127.0.0.1:5900")}};
}

class TunnelRegistryTest : public ::testing::Test {
 protected:
  TunnelRegistryTest() {
    // The registry reads now_ through this closure at the time of each call, so advance() takes
    // effect at once. now_ is declared before registry_ and therefore outlives it.
    registry_.set_clock_for_test([this] { return now_; });
  }
  void advance(seconds by) { now_ += by; }

  Clock::time_point now_ = Clock::time_point() + std::chrono::hours(1);
  tunnel_state::TunnelRegistry registry_;
};

TEST_F(TunnelRegistryTest, TicketIsRedeemedOnceWithItsTargetsInOrder) {
  std::vector<tunnel_state::TunnelTarget> targets = {
      tunnel_state::TunnelTarget{*net::SocketAddr::parse("127.0.0.1:1")},
      tunnel_state::TunnelTarget{*net::SocketAddr::parse("[::1]:2")}};
  auto ticket = registry_.authorize(targets, seconds(0));
  ASSERT_TRUE(ticket) << ticket.error().display();
  auto redeemed = registry_.redeem(*ticket);
  ASSERT_TRUE(redeemed);
  ASSERT_EQ(redeemed->size(), 2u);
  EXPECT_EQ((*redeemed)[0].address.to_string(), "127.0.0.1:1");
  EXPECT_EQ((*redeemed)[1].address.to_string(), "[::1]:2");
  // The first redemption removed the ticket, so the same value is now unknown.
  EXPECT_FALSE(registry_.redeem(*ticket));
  EXPECT_EQ(registry_.outstanding(), 0u);
}

// Both tickets have the same target and the same clock reading, so the difference cannot come from
// those inputs.
TEST_F(TunnelRegistryTest, TicketsAreDistinct) {
  auto first = registry_.authorize(one_target(), seconds(0));
  auto second = registry_.authorize(one_target(), seconds(0));
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
}

TEST_F(TunnelRegistryTest, ZeroTtlMeansThirtySeconds) {
  auto ticket = registry_.authorize(one_target(), seconds(0));
  ASSERT_TRUE(ticket);
  // The lifetime excludes its last instant: a ticket works at 29 seconds and is expired at exactly
  // 30.
  advance(seconds(29));
  EXPECT_TRUE(registry_.redeem(*ticket));

  // The first ticket is spent, so a new one is needed; its 30 seconds count from the clock as
  // already advanced.
  auto late = registry_.authorize(one_target(), seconds(0));
  ASSERT_TRUE(late);
  advance(seconds(30));
  EXPECT_FALSE(registry_.redeem(*late));
}

TEST_F(TunnelRegistryTest, TtlUpToOneHundredTwentySeconds) {
  struct Case {
    int64_t ttl;
    bool accepted;
  };
  // 120 is the last accepted value and -1 is not treated like the default. 2^40 seconds is about
  // 1.1e21 nanoseconds, more than 64 bits hold, so the range has to be checked before such a
  // conversion.
  for (const Case c : {Case{1, true}, Case{120, true}, Case{121, false}, Case{-1, false},
                       Case{int64_t(1) << 40, false}}) {
    auto ticket = registry_.authorize(one_target(), seconds(c.ttl));
    EXPECT_EQ(ticket.has_value(), c.accepted) << "ttl " << c.ttl;
    if (!c.accepted && !ticket) {
      EXPECT_EQ(ticket.error().display(), "ttl out of range (max = 120000 ms)");
    }
  }
}

TEST_F(TunnelRegistryTest, EmptyTargetListIsRefused) {
  auto ticket = registry_.authorize({}, seconds(0));
  ASSERT_FALSE(ticket);
  EXPECT_EQ(ticket.error().display(), "authorize_tunnel: targets list is empty");
  EXPECT_EQ(registry_.outstanding(), 0u);
}

TEST_F(TunnelRegistryTest, SixtyFifthTicketIsRefusedUntilEarlierOnesExpire) {
  // Exactly 64 tickets fit. The clock stands still during the loop, so they all expire together
  // ten seconds later.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(registry_.authorize(one_target(), seconds(10)));
  auto refused = registry_.authorize(one_target(), seconds(10));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "too many outstanding tickets on this connection (cap = 64)");

  advance(seconds(10));
  EXPECT_EQ(registry_.outstanding(), 64u);  // expired tickets wait for the next authorize
  // Authorizing first drops the 64 expired tickets and then adds the new one, which leaves a count
  // of 1.
  EXPECT_TRUE(registry_.authorize(one_target(), seconds(10)));
  EXPECT_EQ(registry_.outstanding(), 1u);
}

TEST_F(TunnelRegistryTest, ExpiredTicketIsRemovedWhenPresented) {
  auto ticket = registry_.authorize(one_target(), seconds(5));
  ASSERT_TRUE(ticket);
  advance(seconds(5));
  // Presenting an expired ticket fails but also erases it, without waiting for the next authorize.
  EXPECT_FALSE(registry_.redeem(*ticket));
  EXPECT_EQ(registry_.outstanding(), 0u);
}

TEST_F(TunnelRegistryTest, UnknownTicketIsRefused) {
  ASSERT_TRUE(registry_.authorize(one_target(), seconds(0)));
  // A failed lookup must leave other tickets alone, so the one issued above is still counted.
  EXPECT_FALSE(registry_.redeem(tunnel_state::TunnelTicket{}));
  EXPECT_EQ(registry_.outstanding(), 1u);
}

}  // namespace
}  // namespace vorel::tunnel
