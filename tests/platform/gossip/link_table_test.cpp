// The link rules fed by hand: which connection a dial race keeps, how long its leftovers live,
// what a failed write ends, what a full queue does, when an idle link goes, and what a closing
// instance still accepts.
#include "platform/gossip/link_table.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vorel::gossip {
namespace {

using namespace std::chrono_literals;

constexpr LinkConfig kRules{
    .max_queued_frames = 4,
    .max_queued_bytes = 100,
    .grace = 10s,
    .max_extra_connections = 2,
    .write_batch_bytes = 64,
};

PeerInfo peer(uint8_t n) {
  PeerInfo p;
  p.id.fill(0x44);
  p.id[0] = n;
  return p;
}

std::vector<uint8_t> bytes(size_t size, uint8_t fill = 1) {
  return std::vector<uint8_t>(size, fill);
}

template <typename T>
std::vector<T> only(const std::vector<LinkAction>& actions) {
  std::vector<T> out;
  for (const LinkAction& action : actions) {
    if (const T* a = std::get_if<T>(&action)) out.push_back(*a);
  }
  return out;
}

std::vector<std::pair<ConnectionId, LinkEnd>> closes(const std::vector<LinkAction>& actions) {
  std::vector<std::pair<ConnectionId, LinkEnd>> out;
  for (const auto& close : only<CloseConnection>(actions))
    out.emplace_back(close.connection, close.why);
  return out;
}

const LinkTable::NeedsPeer kNobody = [](const PeerId&) { return false; };

const TimePoint kStart = TimePoint() + 1h;

// A dial race: `low` and `high` send to each other at once, so each dials the other. Each side
// sees its own dial and the other's come up in the order the case gives.
struct RaceCase {
  const char* name;
  bool low_dial_first;   // at the low node: its own dial before the other's
  bool high_dial_first;  // at the high node
};

class DialRace : public ::testing::TestWithParam<RaceCase> {};

TEST_P(DialRace, BothEndsSendOnTheConnectionOfTheSmallerIdAndCloseTheOtherAfterTheGrace) {
  const RaceCase& c = GetParam();
  const PeerInfo low = peer(1), high = peer(2);
  LinkTable at_low(low.id, kRules), at_high(high.id, kRules);
  constexpr ConnectionId kByLow = 10, kByHigh = 20;
  at_low.send(high, bytes(5));
  at_high.send(low, bytes(5));
  EXPECT_EQ(only<DialPeer>(at_low.take_actions()).size(), 1u);
  EXPECT_EQ(only<DialPeer>(at_high.take_actions()).size(), 1u);

  if (c.low_dial_first) {
    at_low.dialled(high.id, kByLow, kStart);
    at_low.accepted(high.id, kByHigh, kStart + 1ms);
  } else {
    at_low.accepted(high.id, kByHigh, kStart);
    at_low.dialled(high.id, kByLow, kStart + 1ms);
  }
  if (c.high_dial_first) {
    at_high.dialled(low.id, kByHigh, kStart);
    at_high.accepted(low.id, kByLow, kStart + 1ms);
  } else {
    at_high.accepted(low.id, kByLow, kStart);
    at_high.dialled(low.id, kByHigh, kStart + 1ms);
  }
  for (LinkTable* table : {&at_low, &at_high}) {
    const PeerId& other = table == &at_low ? high.id : low.id;
    SCOPED_TRACE(table == &at_low ? "at the low node" : "at the high node");
    auto actions = table->take_actions();
    EXPECT_EQ(only<ReadConnection>(actions).size(), 2u) << "both connections are read";
    EXPECT_TRUE(closes(actions).empty());
    EXPECT_EQ(table->sending_on(other), kByLow);
    EXPECT_EQ(table->leftovers(other), std::vector<ConnectionId>{kByHigh});
    auto batch = table->take_batch(other);
    ASSERT_TRUE(batch.has_value());
    EXPECT_EQ(batch->connection, kByLow);

    ASSERT_TRUE(table->next_deadline().has_value());
    EXPECT_EQ(*table->next_deadline(), kStart + 1ms + kRules.grace);
    table->tick(kStart + kRules.grace, kNobody);
    EXPECT_TRUE(table->take_actions().empty()) << "closed before its grace";
    table->tick(kStart + 1ms + kRules.grace, kNobody);
    EXPECT_EQ(closes(table->take_actions()),
              (std::vector<std::pair<ConnectionId, LinkEnd>>{{kByHigh, LinkEnd::kDuplicate}}));
    EXPECT_TRUE(table->leftovers(other).empty());
    EXPECT_EQ(table->sending_on(other), kByLow);
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, DialRace,
                         ::testing::Values(RaceCase{"BothOwnFirst", true, true},
                                           RaceCase{"BothOtherFirst", false, false},
                                           RaceCase{"LowOwnFirst", true, false},
                                           RaceCase{"HighOwnFirst", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

class Links : public ::testing::Test {
 protected:
  // A link to `other` with connection `id` opened by `other`.
  void inbound(ConnectionId id, TimePoint at = kStart) {
    table.accepted(other.id, id, at);
    table.take_actions();
  }

  const PeerInfo self = peer(5);
  const PeerInfo other = peer(9);
  LinkTable table{self.id, kRules};
};

TEST_F(Links, ANodeThatKeepsDiallingLosesItsOldestLeftoversAtOnce) {
  inbound(1);
  // Each newer connection from the same opener takes over; past two leftovers the oldest goes.
  table.accepted(other.id, 2, kStart);
  table.accepted(other.id, 3, kStart);
  EXPECT_TRUE(closes(table.take_actions()).empty());
  table.accepted(other.id, 4, kStart);
  EXPECT_EQ(closes(table.take_actions()),
            (std::vector<std::pair<ConnectionId, LinkEnd>>{{1, LinkEnd::kDuplicate}}));
  EXPECT_EQ(table.sending_on(other.id), 4u);
  EXPECT_EQ(table.leftovers(other.id), (std::vector<ConnectionId>{2, 3}));
}

TEST_F(Links, ALeftoverThatClosesIsForgottenAndTheLinkStays) {
  inbound(1);
  table.accepted(other.id, 2, kStart);  // the newer one takes over; the first is only read
  table.take_actions();
  table.connection_gone(other.id, 1);
  EXPECT_TRUE(table.take_actions().empty());
  EXPECT_TRUE(table.leftovers(other.id).empty());
  EXPECT_EQ(table.sending_on(other.id), 2u);
}

TEST_F(Links, TheConnectionFramesGoOutOnClosingLosesThePeer) {
  inbound(1);
  table.accepted(other.id, 2, kStart);
  table.take_actions();
  table.connection_gone(other.id, 2);
  auto actions = table.take_actions();
  EXPECT_EQ(closes(actions), (std::vector<std::pair<ConnectionId, LinkEnd>>{{2, LinkEnd::kLost},
                                                                            {1, LinkEnd::kLost}}));
  auto dropped = only<DropLink>(actions);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_TRUE(dropped[0].peer_lost);
  EXPECT_FALSE(table.has_link(other.id));
}

TEST_F(Links, AFailedDialLosesThePeerOnlyWhileNoConnectionCameUp) {
  table.send(other, bytes(3));
  table.take_actions();
  table.accepted(other.id, 7, kStart);  // the peer reached this node meanwhile
  table.take_actions();
  EXPECT_FALSE(table.dial_failed(other.id));
  EXPECT_TRUE(table.take_actions().empty());
  EXPECT_EQ(table.sending_on(other.id), 7u);

  const PeerInfo third = peer(11);
  table.send(third, bytes(3));
  table.take_actions();
  EXPECT_TRUE(table.dial_failed(third.id));
  auto dropped = only<DropLink>(table.take_actions());
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].why, LinkEnd::kLost);
  EXPECT_TRUE(dropped[0].peer_lost);
  // A dial that comes back after its link went is not wanted.
  table.dialled(third.id, 8, kStart);
  EXPECT_EQ(closes(table.take_actions()),
            (std::vector<std::pair<ConnectionId, LinkEnd>>{{8, LinkEnd::kUnused}}));
  EXPECT_FALSE(table.has_link(third.id));
}

TEST_F(Links, TheWriterTakesAtLeastOneFrameAndStopsOnceTheBatchIsFull) {
  table.send(other, bytes(10, 1));
  EXPECT_FALSE(table.take_batch(other.id).has_value()) << "no connection to send on yet";
  table.send(other, bytes(60, 2));
  table.send(other, bytes(20, 3));
  table.dialled(other.id, 1, kStart);
  EXPECT_EQ(only<WriteFrames>(table.take_actions()).size(), 1u);
  auto first = table.take_batch(other.id);
  ASSERT_TRUE(first.has_value());
  // 10 bytes, then 60 more reach the batch size (64): the third frame waits.
  ASSERT_EQ(first->frames.size(), 2u);
  EXPECT_EQ(first->frames[0], bytes(10, 1));
  EXPECT_EQ(first->frames[1], bytes(60, 2));
  auto second = table.take_batch(other.id);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->frames, std::vector<std::vector<uint8_t>>{bytes(20, 3)});
  EXPECT_FALSE(table.take_batch(other.id).has_value());
}

// A write fails on the connection its batch was taken for, after the peer opened `opened_since`
// (each newer one taking the link over, the oldest leftovers closing past the bound). Only a
// failure on the connection frames still go out on loses the link; otherwise the frames the
// write did not carry go out on the link's connection now, ahead of those queued after them.
struct WriteFailureCase {
  const char* name;
  std::vector<ConnectionId> opened_since;
  std::vector<std::pair<ConnectionId, LinkEnd>> closed;  // by the failure
};

class WriteFailure : public ::testing::TestWithParam<WriteFailureCase> {};

TEST_P(WriteFailure, EndsOnlyItsConnectionUnlessFramesStillGoOutOnIt) {
  const WriteFailureCase& c = GetParam();
  const PeerInfo self = peer(5), other = peer(9);
  LinkTable table(self.id, kRules);
  table.accepted(other.id, 1, kStart);
  table.send(other, bytes(10, 1));
  table.send(other, bytes(60, 2));
  table.send(other, bytes(20, 3));  // past the batch size: waits for the next batch
  auto batch = table.take_batch(other.id);
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->connection, 1u);
  ASSERT_EQ(batch->frames.size(), 2u);
  for (ConnectionId id : c.opened_since) table.accepted(other.id, id, kStart + 1ms);
  table.take_actions();

  // The first frame left; the second did not.
  auto carried = table.write_failed(other.id, {1, {bytes(60, 2)}});
  auto actions = table.take_actions();
  EXPECT_EQ(closes(actions), c.closed);
  auto leftovers = table.leftovers(other.id);
  EXPECT_EQ(std::count(leftovers.begin(), leftovers.end(), 1u), 0) << "the failed one stays";
  if (c.opened_since.empty()) {
    EXPECT_FALSE(carried.has_value());
    auto dropped = only<DropLink>(actions);
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].why, LinkEnd::kLost);
    EXPECT_TRUE(dropped[0].peer_lost);
    EXPECT_FALSE(table.has_link(other.id));
    return;
  }
  EXPECT_TRUE(only<DropLink>(actions).empty());
  const ConnectionId sending = c.opened_since.back();
  EXPECT_EQ(table.sending_on(other.id), sending);
  ASSERT_TRUE(carried.has_value()) << "the frames the failed write held are lost";
  EXPECT_EQ(carried->connection, sending);
  EXPECT_EQ(carried->frames, std::vector<std::vector<uint8_t>>{bytes(60, 2)});
  auto next = table.take_batch(other.id);
  ASSERT_TRUE(next.has_value()) << "the frames queued behind them are lost";
  EXPECT_EQ(next->connection, sending);
  EXPECT_EQ(next->frames, std::vector<std::vector<uint8_t>>{bytes(20, 3)});
}

INSTANTIATE_TEST_SUITE_P(
    Races, WriteFailure,
    ::testing::Values(WriteFailureCase{"OnTheSendingConnection", {}, {{1, LinkEnd::kLost}}},
                      WriteFailureCase{"OnALeftover", {2}, {{1, LinkEnd::kLost}}},
                      // 1 was closed when 4 came; the writer finds no connection to write on.
                      WriteFailureCase{"OnALeftoverClosedPastTheBound", {2, 3, 4}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A peer whose queue would pass a bound: the link goes, with all its connections, and the
// topics hear the peer is lost. Up to the bound nothing happens.
struct SlowCase {
  const char* name;
  std::vector<size_t> queued;  // frame sizes that fit
  size_t last;                 // the frame that does not
};

class SlowPeer : public ::testing::TestWithParam<SlowCase> {};

TEST_P(SlowPeer, IsDroppedWithItsConnectionsAndLost) {
  const SlowCase& c = GetParam();
  const PeerInfo self = peer(5), other = peer(9);
  LinkTable table(self.id, kRules);
  table.accepted(other.id, 1, kStart);
  table.dialled(other.id, 2, kStart);
  table.take_actions();
  for (size_t size : c.queued) table.send(other, bytes(size));
  auto fits = table.take_actions();
  EXPECT_TRUE(only<DropLink>(fits).empty());
  EXPECT_EQ(table.queued_frames(other.id), c.queued.size());

  table.send(other, bytes(c.last));
  auto actions = table.take_actions();
  EXPECT_EQ(closes(actions), (std::vector<std::pair<ConnectionId, LinkEnd>>{
                                 {2, LinkEnd::kSlowPeer}, {1, LinkEnd::kSlowPeer}}));
  auto dropped = only<DropLink>(actions);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].why, LinkEnd::kSlowPeer);
  EXPECT_TRUE(dropped[0].peer_lost);
  EXPECT_FALSE(table.has_link(other.id));
  EXPECT_TRUE(table.drained()) << "the queued frames went with the link";
  // The next frame starts over with a dial.
  table.send(other, bytes(1));
  EXPECT_EQ(only<DialPeer>(table.take_actions()).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Bounds, SlowPeer,
                         ::testing::Values(SlowCase{"FrameCount", {1, 1, 1, 1}, 1},
                                           SlowCase{"Bytes", {60, 40}, 1},
                                           SlowCase{"OneFrameOverTheBytes", {}, 101}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SlowPeerBeforeItsDial, IsDroppedAndItsDialGoesWithIt) {
  LinkTable table(peer(5).id, kRules);
  table.send(peer(9), bytes(101));
  auto actions = table.take_actions();
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<DialPeer>(actions[0]));
  ASSERT_TRUE(std::holds_alternative<DropLink>(actions[1]));
  EXPECT_TRUE(std::get<DropLink>(actions[1]).peer_lost);
}

// When a link no topic needs goes: `grace` after a topic let a peer go (or after the peer
// opened it), unless a topic needs it again or frames wait for it.
struct IdleCase {
  const char* name;
  bool inbound;         // the peer opened the link (else this node dialled it)
  bool released;        // a topic let a peer go
  bool needed;          // a topic still talks to the peer
  bool frame_in_grace;  // a frame for the peer is queued during the grace
  bool closed;          // the link is closed as unused at the end of the grace
};

class IdleLink : public ::testing::TestWithParam<IdleCase> {};

TEST_P(IdleLink, IsClosedAfterItsGraceUnlessSomethingStillNeedsIt) {
  const IdleCase& c = GetParam();
  const PeerInfo self = peer(5), other = peer(9);
  LinkTable table(self.id, kRules);
  const LinkTable::NeedsPeer needs = [&](const PeerId&) { return c.needed; };
  if (c.inbound) {
    table.accepted(other.id, 1, kStart);
  } else {
    table.send(other, bytes(3));
    table.dialled(other.id, 1, kStart);
    (void)table.take_batch(other.id);  // written out
  }
  if (c.released) table.peers_released();
  table.settle(kStart, needs);
  table.take_actions();
  if (c.frame_in_grace) {
    table.send(other, bytes(3));
    (void)table.take_batch(other.id);
  }
  table.tick(kStart + kRules.grace - 1ns, needs);
  EXPECT_TRUE(only<DropLink>(table.take_actions()).empty()) << "closed before its grace";

  table.tick(kStart + kRules.grace, needs);
  auto actions = table.take_actions();
  if (!c.closed) {
    EXPECT_TRUE(actions.empty());
    EXPECT_TRUE(table.has_link(other.id));
    return;
  }
  EXPECT_EQ(closes(actions),
            (std::vector<std::pair<ConnectionId, LinkEnd>>{{1, LinkEnd::kUnused}}));
  auto dropped = only<DropLink>(actions);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_FALSE(dropped[0].peer_lost) << "an unused link is no news to the topics";
  EXPECT_FALSE(table.has_link(other.id));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IdleLink,
    ::testing::Values(IdleCase{"InboundNobodySpeaksTo", true, false, false, false, true},
                      IdleCase{"InboundATopicNeeds", true, false, true, false, false},
                      IdleCase{"InboundWithAFrameInItsGrace", true, false, false, true, false},
                      IdleCase{"DialledAndReleased", false, true, false, false, true},
                      IdleCase{"DialledReleasedButNeeded", false, true, true, false, false},
                      IdleCase{"DialledReleasedThenSpokenTo", false, true, false, true, false},
                      // Only a release starts the grace of a link this node dialled.
                      IdleCase{"DialledNeverReleased", false, false, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A link a topic let go, needed again later without a frame sent on it, then let go once more:
// its grace runs from the second release, whether a settle or a tick saw the need.
struct NeededAgainCase {
  const char* name;
  Duration needed_at;    // after the first release
  bool seen_by_tick;     // else by a settle
  Duration released_at;  // the second release, after the first
};

class IdleLinkNeededAgain : public ::testing::TestWithParam<NeededAgainCase> {};

TEST_P(IdleLinkNeededAgain, GetsAWholeGraceFromTheLastRelease) {
  const NeededAgainCase& c = GetParam();
  const PeerInfo self = peer(5), other = peer(9);
  LinkTable table(self.id, kRules);
  bool needed = false;
  const LinkTable::NeedsPeer needs = [&](const PeerId&) { return needed; };
  table.send(other, bytes(3));
  table.dialled(other.id, 1, kStart);
  (void)table.take_batch(other.id);
  table.peers_released();
  table.settle(kStart, needs);
  table.take_actions();

  needed = true;
  if (c.seen_by_tick) {
    table.tick(kStart + c.needed_at, needs);
  } else {
    table.settle(kStart + c.needed_at, needs);
  }
  EXPECT_TRUE(table.take_actions().empty());
  EXPECT_FALSE(table.next_deadline().has_value()) << "a needed link has no idle deadline";

  needed = false;
  const TimePoint released = kStart + c.released_at;
  table.peers_released();
  table.settle(released, needs);
  EXPECT_EQ(table.next_deadline(), released + kRules.grace);
  table.tick(released + kRules.grace - 1ns, needs);
  EXPECT_TRUE(only<DropLink>(table.take_actions()).empty()) << "closed before its grace";
  table.tick(released + kRules.grace, needs);
  EXPECT_EQ(closes(table.take_actions()),
            (std::vector<std::pair<ConnectionId, LinkEnd>>{{1, LinkEnd::kUnused}}));
  EXPECT_FALSE(table.has_link(other.id));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IdleLinkNeededAgain,
    ::testing::Values(NeededAgainCase{"SeenBySettleReleasedWithinTheFirstGrace", 3s, false, 7s},
                      NeededAgainCase{"SeenBySettleReleasedPastTheFirstGrace", 3s, false, 15s},
                      NeededAgainCase{"SeenByTheTickEndingTheFirstGrace", 10s, true, 15s}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Links, AClosingInstanceQueuesNothingAndTakesNoNewConnections) {
  inbound(1);
  table.dialled(other.id, 2, kStart);
  table.send(other, bytes(3));
  table.take_actions();
  table.shut_down();
  EXPECT_FALSE(table.drained()) << "what was queued can still leave";
  table.send(other, bytes(3));
  EXPECT_EQ(table.queued_frames(other.id), 1u);
  table.send(peer(12), bytes(3));
  EXPECT_FALSE(table.has_link(peer(12).id));
  table.accepted(other.id, 3, kStart);
  table.dialled(other.id, 4, kStart);
  EXPECT_EQ(closes(table.take_actions()), (std::vector<std::pair<ConnectionId, LinkEnd>>{
                                              {3, LinkEnd::kClosing}, {4, LinkEnd::kUnused}}));

  table.drop_all(/*close_leftovers=*/true);
  auto actions = table.take_actions();
  EXPECT_EQ(closes(actions), (std::vector<std::pair<ConnectionId, LinkEnd>>{
                                 {2, LinkEnd::kClosing}, {1, LinkEnd::kClosing}}));
  auto dropped = only<DropLink>(actions);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_FALSE(dropped[0].peer_lost);
  EXPECT_TRUE(table.drained());
}

}  // namespace
}  // namespace vorel::gossip
