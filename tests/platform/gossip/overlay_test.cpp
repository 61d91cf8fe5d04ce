// Whole overlays on the simulated network, each node's topics over its link table: how the views
// settle, what a broadcast costs once the tree has formed, how delivery comes back after crashes
// and a partition, and what the links do in a dial race, with a node that stops reading and
// after a node leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <random>

#include "tests/platform/gossip/sim.h"

namespace vorel::gossip {
namespace {

using namespace std::chrono_literals;

// Fixed so that a failure replays; VOREL_GOSSIP_SEED runs the same scenarios on another one.
uint64_t seed() {
  // The static is set on the first call, so the environment is read once and every later call in
  // the process returns the same number. Base 0 accepts decimal, 0x-prefixed hex and leading-zero
  // octal; text without digits gives 0.
  static const uint64_t value = [] {
    const char* text = std::getenv("VOREL_GOSSIP_SEED");
    return text ? std::strtoull(text, nullptr, 0) : 0x5eed2024ULL;
  }();
  return value;
}

// GoogleTest builds a new fixture for each test, so every scenario starts with an empty network at
// the same seed and does not depend on which tests ran before. The helpers keep to a pattern:
// grow, let the views settle, act, then check with spread and expect_healthy_views.
class Overlay : public ::testing::Test {
 protected:
  void SetUp() override { RecordProperty("seed", std::to_string(seed())); }

  // Nodes join one by one, each through a random node that joined before it.
  void grow(size_t n, const TopicId& t) {
    while (net.size() < n) net.add_node();
    // Node 0 has no contact and starts the overlay alone. Later nodes draw from the indices below
    // their own, so node 3 picks 0, 1 or 2, and rng() % i never divides by zero because i starts
    // at 1.
    net.join(0, t, {});
    for (size_t i = 1; i < n; ++i) {
      // A simulated dial takes 20 to 49 ms and a frame at most 10 ms, so this pause leaves time
      // for several exchanges before the next node arrives.
      net.run_for(200ms);
      net.join(i, t, {static_cast<size_t>(rng() % i)});
    }
  }

  // Broadcasts from `from`, lets it spread, and returns how many of `targets` got it exactly
  // once; a second copy anywhere is a failure.
  size_t spread(size_t from, const std::vector<size_t>& targets, const std::string& payload,
                const TopicId& t, Duration settle = 1s) {
    // Deliveries are matched by topic and payload over the whole run, so each call needs a payload
    // not yet used on this topic. A reused one would count the old delivery too and fail the check
    // for duplicates.
    net.broadcast(from, t, payload);
    net.run_for(settle);
    size_t reached = 0;
    for (size_t n : targets) {
      const size_t times = net.times_received(n, t, payload);
      EXPECT_LE(times, 1u) << "node " << n << " got " << payload << " twice";
      // The sender is checked for duplicates but not counted, so full reach over 20 targets that
      // include it is 19. If the sender is not among the targets, full reach is all of them.
      if (n != from && times == 1) ++reached;
    }
    return reached;
  }

  size_t others(const std::vector<size_t>& nodes, size_t from) const {
    return nodes.size() - static_cast<size_t>(std::count(nodes.begin(), nodes.end(), from));
  }

  // The list is taken by value, so the caller's order stays as it was. n must not exceed its size:
  // resize would pad with zeros, which read as node 0.
  std::vector<size_t> pick(std::vector<size_t> nodes, size_t n) {
    std::shuffle(nodes.begin(), nodes.end(), rng);
    nodes.resize(n);
    return nodes;
  }

  // Call this only once the network has had time to settle, since views that are still changing
  // may be one-sided for a moment. Every live node must have the topic, because connected looks it
  // up with at and would throw.
  void expect_healthy_views(const TopicId& t) {
    for (const std::string& fault : net.view_faults(t)) ADD_FAILURE() << fault;
    for (const std::string& fault : net.link_faults(t)) ADD_FAILURE() << fault;
    EXPECT_TRUE(net.connected(t));
    for (size_t n : net.live()) {
      const size_t degree = net.topic(n, t).active_view().size();
      EXPECT_GE(degree, 1u) << "node " << n;
      EXPECT_LE(degree, 5u) << "node " << n;
    }
  }

  // The network and the test draw from separate generators, so an extra pick in a test does not
  // shift the latencies of the network.
  sim::Network net{seed()};
  std::mt19937_64 rng{seed()};
  const TopicId topic = sim::topic_named("chat");
};

TEST_F(Overlay, TwentyNodesConvergeAndTheTreeCarriesOneCopyPerNode) {
  grow(20, topic);
  net.run_for(10s);
  expect_healthy_views(topic);

  const std::vector<size_t> all = net.live();
  double later_copies = 0;
  for (size_t from = 0; from < 20; ++from) {
    const std::string payload = "from " + std::to_string(from);
    EXPECT_EQ(spread(from, all, payload, topic), 19u) << payload;
    // The first two broadcasts are left out because they still shape the tree, which leaves the 18
    // that the mean divides by.
    if (from >= 2) later_copies += static_cast<double>(net.copies_sent(payload));
    if (from == 0) RecordProperty("first_copies", std::to_string(net.copies_sent(payload)));
  }
  const double mean = later_copies / 18;
  RecordProperty("copies_per_broadcast_after_tree", std::to_string(mean));
  std::printf("payload copies per broadcast from the third on: %.2f (first: %zu)\n", mean,
              net.copies_sent("from 0"));
  // A tree over 20 nodes has 19 edges, so 19 copies is the least that reaches everyone. The margin
  // allows a mean of 20.9, about two spare copies per broadcast.
  EXPECT_LE(mean, 19 * 1.1);
  expect_healthy_views(topic);
}

TEST_F(Overlay, QuarterOfTheNodesCrash) {
  grow(20, topic);
  net.run_for(10s);
  for (size_t from : {0, 1, 2}) spread(from, net.live(), "warm " + std::to_string(from), topic);

  const std::vector<size_t> crashed = pick(net.live(), 5);
  // The views are copied before the crash, since afterwards the survivors drop the crashed peers
  // and nothing would show who had been a neighbour.
  std::map<size_t, std::vector<PeerId>> had;
  for (size_t n : net.live()) had[n] = net.topic(n, topic).active_view();
  for (size_t n : crashed) net.crash(n);
  // Survivors hear of a crash 200 to 999 ms later, so after two seconds each broken link has been
  // reported.
  net.run_for(2s);

  const std::vector<size_t> survivors = net.live();
  for (size_t n : survivors) {
    const auto& lost = net.neighbors_lost(n);
    for (size_t c : crashed) {
      const bool was_neighbour =
          std::find(had[n].begin(), had[n].end(), net.info(c).id) != had[n].end();
      if (was_neighbour) {
        EXPECT_NE(std::find(lost.begin(), lost.end(), net.info(c).id), lost.end())
            << "node " << n << " never saw " << c << " go";
      }
    }
  }
  for (size_t from : survivors) {
    const std::string payload = "after " + std::to_string(from);
    EXPECT_EQ(spread(from, survivors, payload, topic), survivors.size() - 1) << payload;
  }
  expect_healthy_views(topic);
}

TEST_F(Overlay, SeventyPercentCrashAndDeliveryRecovers) {
  grow(20, topic);
  net.run_for(10s);
  for (size_t from : {0, 1, 2}) spread(from, net.live(), "warm " + std::to_string(from), topic);

  // This leaves 6 survivors, so a complete broadcast reaches 5. The waves start without a pause,
  // and the first ones go out while some survivors still count crashed nodes as neighbours.
  for (size_t n : pick(net.live(), 14)) net.crash(n);
  const std::vector<size_t> survivors = net.live();

  // One broadcast every 250 ms from the survivors in turn; recovered once every broadcast
  // reaches every survivor for the rest of the run.
  constexpr size_t kBroadcasts = 80;
  size_t last_incomplete = 0;
  for (size_t i = 1; i <= kBroadcasts; ++i) {
    const size_t from = survivors[i % survivors.size()];
    const std::string payload = "wave " + std::to_string(i);
    if (spread(from, survivors, payload, topic, 250ms) < survivors.size() - 1) last_incomplete = i;
  }
  net.run_for(1s);
  // Late arrivals count too: only what never arrived keeps a broadcast incomplete.
  last_incomplete = 0;
  for (size_t i = 1; i <= kBroadcasts; ++i) {
    // This must pick the sender by the same formula as the sending loop, or the check would skip
    // the wrong node.
    const size_t from = survivors[i % survivors.size()];
    for (size_t n : survivors) {
      if (n != from && net.times_received(n, topic, "wave " + std::to_string(i)) != 1) {
        last_incomplete = i;
      }
    }
  }
  RecordProperty("broadcasts_until_recovered", std::to_string(last_incomplete + 1));
  std::printf("after 14 of 20 crashed, broadcast %zu is the first from which all arrive\n",
              last_incomplete + 1);
  // If wave 3 is the last incomplete one the result is 4, and it is 1 if nothing was lost. The
  // limit of 8 lets waves 1 to 7 fail, and wave 8 leaves 1.75 s after the crash.
  EXPECT_LE(last_incomplete + 1, 8u);
  expect_healthy_views(topic);
}

TEST_F(Overlay, PartitionedHalvesDeliverInsideAndJoinAgainAfterHealing) {
  grow(20, topic);
  net.run_for(10s);
  std::vector<size_t> left(10), right(10), all(20);
  std::iota(left.begin(), left.end(), 0);
  std::iota(right.begin(), right.end(), 10);
  std::iota(all.begin(), all.end(), 0);

  net.partition(left);
  net.run_for(3s);
  for (const auto* half : {&left, &right}) {
    for (size_t from : {half->front(), half->back()}) {
      const std::string payload = "inside " + std::to_string(from);
      EXPECT_EQ(spread(from, *half, payload, topic), 9u) << payload;
      // The second payload is checked against all 20 nodes and must still reach only the 9 others
      // of its own half. It needs its own text because spread counts by payload.
      EXPECT_EQ(spread(from, all, payload + " again", topic), 9u) << "crossed the cut";
    }
  }

  net.heal();
  // Healing lifts the cut but reopens no connection, so one node of each half joins through the
  // other to give the halves a contact.
  net.join(0, topic, {10});
  net.join(10, topic, {0});
  net.run_for(3s);
  for (size_t from : {0, 5, 10, 15, 19}) {
    const std::string payload = "healed " + std::to_string(from);
    EXPECT_EQ(spread(from, all, payload, topic, 2s), 19u) << payload;
  }
  expect_healthy_views(topic);
}

TEST_F(Overlay, LostPushIsPulledOnceAfterTheTimeout) {
  for (size_t i = 0; i < 3; ++i) net.add_node();
  net.join(0, topic, {});
  net.join(1, topic, {0});
  net.run_for(100ms);
  net.join(2, topic, {0});
  net.run_for(2s);
  ASSERT_EQ(net.topic(2, topic).active_view().size(), 2u) << "expected a triangle";
  // The first broadcasts prune one link of the triangle; which one depends on the latencies.
  for (const char* warm : {"warm 1", "warm 2"}) spread(0, {1, 2}, warm, topic);
  // The receiver has to be a node with a lazy link, because only there can an announcement arrive
  // from a peer other than its parent. If node 2 has none, the pruned link is the one between 0
  // and 1.
  const size_t receiver = net.topic(2, topic).lazy_peers().empty() ? 1 : 2;
  ASSERT_EQ(net.topic(receiver, topic).lazy_peers().size(), 1u);
  // The last warm broadcast shows which neighbour pushes to the receiver along the tree.
  const size_t parent = net.index_of(net.deliveries(receiver).back().from);
  const PeerId announcer = net.topic(receiver, topic).lazy_peers().front();

  // Only payload frames from the parent to the receiver are lost. Announcements and all other
  // links still work, so the receiver can learn what it missed and ask for it.
  net.drop = [&](size_t from, size_t to, const Frame& f) {
    return from == parent && to == receiver && std::holds_alternative<Gossip>(f.message);
  };
  const size_t graft = Message(Graft{}).index();
  // Grafts may have been sent while the overlay formed, so the test compares with the count from
  // before the broadcast.
  const size_t grafts = net.frames_sent(receiver, graft);
  const TimePoint sent = net.now();
  EXPECT_EQ(spread(0, {1, 2}, "pulled", topic, 2s), 2u);
  EXPECT_EQ(net.frames_sent(receiver, graft), grafts + 1);
  const sim::Delivery& got = net.deliveries(receiver).back();
  EXPECT_EQ(got.payload, "pulled");
  EXPECT_EQ(got.from, announcer);
  EXPECT_GE(got.at - sent, sim::fast_config().graft_timeout);

  // The hook refers to locals of this test, so it must not be called after the body returns.
  // Clearing it also lets the parent push again for the last check.
  net.drop = nullptr;
  EXPECT_EQ(spread(0, {1, 2}, "both ways again", topic), 2u);
}

TEST_F(Overlay, TopicsOverTheSameNodesStayApart) {
  const TopicId red = sim::topic_named("red");
  const TopicId blue = sim::topic_named("blue");
  grow(12, red);
  // Node 0 names node 11 before that node has joined blue. This works because time moves only in
  // run_for: all twelve have joined by the time the first frame arrives.
  for (size_t i = 0; i < 12; ++i) net.join(i, blue, {i == 0 ? 11 : static_cast<size_t>(rng() % i)});
  net.run_for(5s);

  const std::vector<size_t> all = net.live();
  for (size_t from : {3, 8}) {
    const std::string r = "red " + std::to_string(from);
    const std::string b = "blue " + std::to_string(from);
    EXPECT_EQ(spread(from, all, r, red), 11u);
    EXPECT_EQ(spread(from, all, b, blue), 11u);
    for (size_t n : all) {
      EXPECT_EQ(net.times_received(n, blue, r), 0u);
      EXPECT_EQ(net.times_received(n, red, b), 0u);
    }
  }
  expect_healthy_views(red);
  expect_healthy_views(blue);
}

TEST_F(Overlay, TwoNodesThatDialEachOtherAtOnceKeepSendingOnOneConnection) {
  net.add_node();
  net.add_node();
  // Each joins through the other at the same instant: both dial.
  net.join(0, topic, {1});
  // No time passes between the two joins, so both dials are under way before either node can
  // accept the other's.
  net.join(1, topic, {0});
  net.run_for(1s);
  const PeerId& first = net.info(0).id;
  const PeerId& second = net.info(1).id;
  const auto used = net.links(0).sending_on(second);
  ASSERT_TRUE(used.has_value());
  EXPECT_EQ(net.links(1).sending_on(first), used);
  EXPECT_EQ(net.open_connections(0, 1), 2u) << "the other is read for its grace";
  EXPECT_EQ(net.links(0).leftovers(second).size(), 1u);

  net.run_for(sim::link_rules().grace);
  EXPECT_EQ(net.open_connections(0, 1), 1u);
  EXPECT_TRUE(net.connection_open(*used));
  // Either end may be the one that closes the spare connection, and only the end that decides
  // counts a reason, so the two counts are added.
  EXPECT_GE(net.closed(0, LinkEnd::kDuplicate) + net.closed(1, LinkEnd::kDuplicate), 1u);
  EXPECT_TRUE(net.links(0).leftovers(second).empty());
  EXPECT_TRUE(net.links(1).leftovers(first).empty());
  EXPECT_EQ(spread(0, {1}, "one way", topic), 1u);
  EXPECT_EQ(spread(1, {0}, "the other way", topic), 1u);
  expect_healthy_views(topic);
}

TEST_F(Overlay, NodeThatStopsReadingIsDroppedAsSlowAndTheOthersStillDeliver) {
  grow(10, topic);
  net.run_for(5s);
  const size_t stalled = 3;
  std::vector<size_t> others;
  for (size_t n : net.live()) {
    if (n != stalled) others.push_back(n);
  }
  // The stalled node stays alive and keeps its timers; frames meant for it pile up in the queues
  // of its neighbours.
  net.stall(stalled);
  for (size_t i = 0; i < 300; ++i) {
    net.broadcast(others[i % others.size()], topic, "flood " + std::to_string(i));
    net.run_for(10ms);
    for (size_t n : others) {
      ASSERT_LE(net.links(n).queued_frames(net.info(stalled).id),
                sim::link_rules().max_queued_frames);
    }
  }
  net.run_for(1s);
  size_t dropped_as_slow = 0;
  for (size_t n : others) {
    // Only nodes whose queue for the stalled peer overflowed close for this reason; the others may
    // never have had a link to it.
    if (net.closed(n, LinkEnd::kSlowPeer) == 0) continue;
    ++dropped_as_slow;
    const auto& lost = net.neighbors_lost(n);
    EXPECT_NE(std::find(lost.begin(), lost.end(), net.info(stalled).id), lost.end())
        << "node " << n << " dropped the slow node but its topic kept it";
  }
  EXPECT_GE(dropped_as_slow, 1u);
  // The flood broke the tree wherever it went through the slow node: the first broadcasts after
  // it mend the tree by pulling what they missed, possibly over several hops.
  for (size_t from : {others.front(), others.back()}) {
    const std::string payload = "past the slow one " + std::to_string(from);
    EXPECT_EQ(spread(from, others, payload, topic, 3s), others.size() - 1) << payload;
  }
}

TEST_F(Overlay, LinksOfANodeThatLeftAreClosedAsUnusedAfterTheGrace) {
  grow(8, topic);
  net.run_for(5s);
  const size_t leaver = 4;
  // The connections are noted before the node leaves, because afterwards its link table may no
  // longer name them.
  std::vector<ConnectionId> had;
  for (size_t n : net.live()) {
    if (auto used = net.links(leaver).sending_on(net.info(n).id)) had.push_back(*used);
  }
  ASSERT_FALSE(had.empty());
  net.leave(leaver, topic);
  net.run_for(sim::link_rules().grace + 1s);
  for (ConnectionId id : had) EXPECT_FALSE(net.connection_open(id)) << "connection " << id;
  EXPECT_GE(net.closed(leaver, LinkEnd::kUnused), 1u);
  EXPECT_EQ(net.closed(leaver, LinkEnd::kSlowPeer), 0u);
  for (size_t n : net.live()) {
    // The node that left is still live, so it is checked here too: its view must be empty while
    // each other node keeps a neighbour.
    EXPECT_EQ(net.topic(n, topic).active_view().size() > 0, n != leaver) << "node " << n;
  }
}

}  // namespace
}  // namespace vorel::gossip
