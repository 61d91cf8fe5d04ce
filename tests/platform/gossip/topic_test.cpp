// One topic state machine fed by hand: duplicates, join retries, leaving, and peers that send
// what they should not.
#include "platform/gossip/topic.h"

#include <gtest/gtest.h>

#include <random>

namespace vorel::gossip {
namespace {

using namespace std::chrono_literals;

// Ids differ only in their first two bytes, low byte first: peer(300) starts 0x2c, 0x01. The
// address keeps just the low byte, so peer(1) and peer(257) share one, and the tests compare ids.
PeerInfo peer(uint16_t n) {
  PeerInfo p;
  p.id.fill(0x33);
  p.id[0] = static_cast<uint8_t>(n);
  p.id[1] = static_cast<uint8_t>(n >> 8);
  p.address = {static_cast<uint8_t>(n), 1, 2};
  return p;
}

template <typename T>
std::vector<T> only(const std::vector<Output>& outputs) {
  std::vector<T> out;
  for (const Output& o : outputs) {
    if (const T* v = std::get_if<T>(&o)) out.push_back(*v);
  }
  return out;
}

// Pairs each message of kind M with the id it is addressed to, in the order the node put them out;
// outputs of other kinds are dropped.
template <typename M>
std::vector<std::pair<PeerId, M>> frames(const std::vector<Output>& outputs) {
  std::vector<std::pair<PeerId, M>> out;
  for (const SendFrame& f : only<SendFrame>(outputs)) {
    if (const M* m = std::get_if<M>(&f.message)) out.emplace_back(f.to.id, *m);
  }
  return out;
}

class Topic : public ::testing::Test {
 protected:
  // Small enough for PayloadFloodIsBoundedByTheCaches to overrun both caches with 10000 messages.
  // The view sizes stay at their defaults.
  static TopicConfig small_caches() {
    TopicConfig config;
    config.id_cache_size = 1000;
    config.payload_cache_size = 100;
    return config;
  }

  // Makes `p` a neighbour the way a joining node would.
  void befriend(const PeerInfo& p) {
    // The sender and the peer named in the Join must be the same, or the node ignores it. The
    // outputs are thrown away so that the next feed returns only what its own message caused.
    node.handle(p.id, Join{p}, now);
    node.take_outputs();
  }

  // Handles one message at the current time. The clock does not move and no tick runs, so work
  // that waits for a deadline stays queued.
  std::vector<Output> feed(const PeerInfo& from, const Message& m) {
    node.handle(from.id, m, now);
    return node.take_outputs();
  }

  // Ticks through every deadline up to `until`.
  std::vector<Output> run_until(TimePoint until) {
    std::vector<Output> all;
    while (auto next = node.next_deadline()) {
      if (*next > until) break;
      // A deadline may already lie in the past, and the clock must not run backwards. The loop
      // ends only because a tick moves or clears the deadline it was called for.
      now = std::max(now, *next);
      node.tick(now);
      for (Output& o : node.take_outputs()) all.push_back(std::move(o));
    }
    now = until;
    return all;
  }

  TimePoint now = TimePoint() + 1h;
  const TopicId topic = {7};
  const PeerInfo self = peer(1);
  // Members are initialised in order of declaration, so this one has to stay below topic and self.
  // The fixed seed makes the node's random choices repeatable.
  TopicState node{topic, self, small_caches(), 42};
};

TEST_F(Topic, SecondCopyIsPrunedAndNotDelivered) {
  const PeerInfo a = peer(2), b = peer(3);
  befriend(a);
  befriend(b);
  // The originator is not a neighbour, which shows that Received::from names the peer that handed
  // the message over and not the one that wrote it.
  const Gossip g{peer(9).id, 1, 0, {1, 2, 3}};

  auto first = feed(a, g);
  ASSERT_EQ(only<Received>(first).size(), 1u);
  EXPECT_EQ(only<Received>(first)[0].from, a.id);
  const auto pushed = frames<Gossip>(first);
  ASSERT_EQ(pushed.size(), 1u) << "forwarded to the other eager neighbour only";
  EXPECT_EQ(pushed[0].first, b.id);
  EXPECT_EQ(pushed[0].second.round, 1);

  // The same message from b proves that the link to b is redundant for the tree: b is told to stop
  // pushing and moves from the eager to the lazy peers.
  auto second = feed(b, g);
  EXPECT_TRUE(only<Received>(second).empty());
  ASSERT_EQ(frames<Prune>(second).size(), 1u);
  EXPECT_EQ(frames<Prune>(second)[0].first, b.id);
  EXPECT_EQ(node.lazy_peers(), std::vector<PeerId>{b.id});
  EXPECT_EQ(node.eager_peers(), std::vector<PeerId>{a.id});
}

TEST_F(Topic, JoinRetriesBackOffWhileNothingAnswers) {
  const PeerInfo contact = peer(2);
  node.join(std::vector<PeerInfo>{contact}, now);
  std::vector<TimePoint> joins;
  auto answer = [&](const std::vector<Output>& out) {
    // Deadlines that send no Join pass by unrecorded, so the gaps measure joins alone.
    if (frames<Join>(out).empty()) return;
    joins.push_back(now);
    node.peer_lost(contact.id, now);  // the dial fails
    node.take_outputs();
  };
  answer(node.take_outputs());
  const TimePoint end = now + 100s;
  while (auto next = node.next_deadline()) {
    if (*next > end) break;
    now = *next;
    node.tick(now);
    answer(node.take_outputs());
  }
  std::vector<Duration> gaps;
  for (size_t i = 1; i < joins.size(); ++i) gaps.push_back(joins[i] - joins[i - 1]);
  // The wait doubles up to 30 s. The joins fall at 0, 1, 3, 7, 15, 31, 61 and 91 s; the next would
  // come at 121 s, past the 100 s watched.
  const std::vector<Duration> expected = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  EXPECT_EQ(gaps, expected);
}

TEST_F(Topic, LeavingSaysGoodbyeAndGoesQuiet) {
  const PeerInfo a = peer(2), b = peer(3);
  befriend(a);
  befriend(b);
  node.leave(now);
  auto out = node.take_outputs();
  const auto byes = frames<Disconnect>(out);
  ASSERT_EQ(byes.size(), 2u);
  for (const auto& [to, d] : byes) EXPECT_FALSE(d.alive);
  EXPECT_EQ(only<ReleasePeer>(out).size(), 2u);
  EXPECT_FALSE(node.next_deadline().has_value());
  EXPECT_FALSE(node.broadcast({1}, now).has_value());
  // a was a neighbour until the leave, and a Join like the one from peer(4) is how befriend gets
  // in, so it is the leave that silences both.
  EXPECT_TRUE(feed(a, Gossip{a.id, 1, 0, {1}}).empty());
  EXPECT_TRUE(feed(peer(4), Join{peer(4)}).empty());
  EXPECT_TRUE(node.active_view().empty());
}

TEST_F(Topic, TreeFramesFromStrangersAreIgnored) {
  befriend(peer(2));
  const PeerInfo stranger = peer(50);
  const std::vector<Message> messages = {
      Gossip{stranger.id, 1, 0, {1}},
      IHave{{{MessageId{1}, 0}}},
      Graft{MessageId{1}, 0},
      Prune{},
  };
  for (const Message& m : messages) {
    SCOPED_TRACE(m.index());
    EXPECT_TRUE(feed(stranger, m).empty());
  }
  // Silence is not enough: an ignored frame must also leave no record behind, or strangers could
  // fill the tables.
  const TopicStats stats = node.stats();
  EXPECT_EQ(stats.received_ids, 0u);
  EXPECT_EQ(stats.missing_ids, 0u);
  EXPECT_EQ(node.eager_peers(), std::vector<PeerId>{peer(2).id});
}

TEST_F(Topic, AnnouncementFloodStaysWithinItsCaps) {
  std::vector<PeerInfo> neighbours;
  // Five neighbours, one more than the four announcers per id that the bound below allows.
  for (uint16_t n = 2; n < 7; ++n) {
    neighbours.push_back(peer(n));
    befriend(neighbours.back());
  }
  std::mt19937_64 rng(7);
  // Every neighbour announces the same ids and then many more.
  for (int round = 0; round < 6; ++round) {
    // One frame goes to all five neighbours, so each id is announced five times, and six full
    // frames of fresh ids far exceed the 4096 ids that may be missing at once.
    IHave flood;
    for (size_t i = 0; i < kMaxIHaveEntries; ++i) {
      MessageId id;
      for (auto& byte : id) byte = static_cast<uint8_t>(rng());
      flood.entries.push_back({id, 1});
    }
    for (const PeerInfo& n : neighbours) feed(n, flood);
  }
  TopicStats stats = node.stats();
  EXPECT_LE(stats.missing_ids, 4096u);
  EXPECT_LE(stats.missing_announcers, 4096u * 4);

  // Every pull runs out and the records go.
  const auto pulls = run_until(now + 5s);
  // At most one pull per recorded announcer: 4096 * 4 = 16384.
  EXPECT_LE(frames<Graft>(pulls).size(), 4096u * 4);
  EXPECT_EQ(node.stats().missing_ids, 0u);
  EXPECT_EQ(node.stats().missing_announcers, 0u);
}

TEST_F(Topic, PullsForUnknownIdsCostNothing) {
  const PeerInfo a = peer(2);
  befriend(a);
  for (int i = 0; i < 1000; ++i) {
    MessageId id{};
    id[0] = static_cast<uint8_t>(i);
    id[1] = static_cast<uint8_t>(i >> 8);
    // Only a Gossip reply is ruled out; other outputs would pass.
    EXPECT_TRUE(frames<Gossip>(feed(a, Graft{id, 0})).empty());
  }
  const TopicStats stats = node.stats();
  // Counts cannot be negative, so a zero sum means that all three are zero.
  EXPECT_EQ(stats.received_ids + stats.cached_payloads + stats.missing_ids, 0u);
}

TEST_F(Topic, PayloadFloodIsBoundedByTheCaches) {
  const PeerInfo a = peer(2), b = peer(3);
  befriend(a);
  befriend(b);
  feed(b, Prune{});  // b is lazy: every payload queues an announcement for it
  // Each seq gives a new message id, so none of the 10000 is dropped as a duplicate.
  for (uint64_t seq = 0; seq < 10000; ++seq) feed(a, Gossip{a.id, seq, 0, {1, 2}});
  const TopicStats stats = node.stats();
  EXPECT_LE(stats.received_ids, 1000u);
  EXPECT_LE(stats.cached_payloads, 100u);
  // No tick runs here, so time cannot empty the queue; it must stay below one full frame even
  // though 10000 announcements would fill more than two.
  EXPECT_LT(stats.queued_ihaves, kMaxIHaveEntries);
}

TEST_F(Topic, MembershipFloodsStayWithinTheViews) {
  for (uint16_t n = 100; n < 600; ++n) {
    const PeerInfo p = peer(n);
    std::vector<PeerInfo> list;
    for (uint16_t k = 0; k < kMaxShufflePeers; ++k)
      list.push_back(peer(static_cast<uint16_t>(1000 + n * 8 + k)));
    // Odd peers join and even ones send a shuffle, so both ways into the views are flooded, with a
    // ForwardJoin on top from each.
    feed(p, n % 2 ? Message(Join{p}) : Message(Shuffle{p, 1, list}));
    feed(p, ForwardJoin{peer(static_cast<uint16_t>(n + 5000)), 3});
  }
  // These bounds rest on the default view sizes and have to follow a change of them.
  EXPECT_LE(node.active_view().size(), 5u);
  EXPECT_LE(node.passive_view().size(), 30u);
  // A joiner may only speak for itself.
  const auto spoofed = feed(peer(7000), Join{peer(7001)});
  EXPECT_TRUE(spoofed.empty());
}

}  // namespace
}  // namespace vorel::gossip
