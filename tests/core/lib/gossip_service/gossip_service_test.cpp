// The node's gossip instance against peers that misbehave on a real connection, and a
// subscriber's bounded event queue.
#include <gtest/gtest.h>

#include <string_view>

#include "core/src/lib/gossip_service/event_queue.h"
#include "core/src/lib/gossip_service/gossip.h"
#include "core/src/lib/node/node.h"
#include "platform/gossip/wire.h"
#include "platform/runtime/time.h"
#include "tests/support/co_assert.h"
#include "tests/support/core_loopback.h"
#include "tests/support/run_task.h"

namespace vorel {
namespace {

using gossip_service::EventQueue;
using gossip_service::GossipEvent;
using runtime::Task;

const std::vector<uint8_t> kAlpn(gossip_service::kGossipAlpn.begin(),
                                 gossip_service::kGossipAlpn.end());
const gossip::TopicId kTopic = {1, 2, 3};
const gossip::TopicId kOtherTopic = {9, 9, 9};

// The number is the whole one-byte content, which the queue test reads back to tell events apart.
GossipEvent received(uint8_t n) { return {GossipEvent::Kind::kReceived, {n}, {}}; }

TEST(GossipEventQueue, FullQueueDropsThenSaysLaggedOnceBeforeNewerEvents) {
  // With room for four events, 0 to 3 are kept and 4 to 9 are dropped. Those six losses yield a
  // single lagged marker, and it has to come out before 10.
  EventQueue queue(4);
  for (uint8_t n = 0; n < 10; ++n) queue.push(received(n));
  std::vector<std::string> seen;
  auto describe = [](const GossipEvent& e) {
    return e.kind == GossipEvent::Kind::kLagged ? std::string("lagged")
                                                 : std::to_string(e.content.at(0));
  };
  while (auto event = queue.try_pop()) seen.push_back(describe(*event));
  queue.push(received(10));
  queue.push(received(11));
  while (auto event = queue.try_pop()) seen.push_back(describe(*event));
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "2", "3", "lagged", "10", "11"}));

  // The queue is already drained, so closing it ends it at once, and an event pushed afterwards is
  // discarded.
  queue.close();
  EXPECT_TRUE(queue.ended());
  queue.push(received(12));
  EXPECT_FALSE(queue.try_pop().has_value());
}

// A bare endpoint that offers the gossip protocol but runs no gossip instance, so the test decides
// which bytes the node receives.
struct Hostile {
  router::CoreEndpoint endpoint = testing::loopback_client(testing::loopback_config({kAlpn}));

  gossip::PeerInfo info() const { return {endpoint.endpoint().id(), {}}; }
};

// Encodes first and sends only if that worked. The stream must already be open, as `dial` leaves
// it.
Task<void> write_frame(net::SendStream& stream, const gossip::Frame& frame) {
  auto bytes = gossip::encode_frame(frame);
  CO_ASSERT(bytes.has_value());
  auto written = co_await stream.write_all(*bytes);
  EXPECT_TRUE(written.has_value());
}

class GossipHostile : public ::testing::Test {
 protected:
  // Node creation is a coroutine and has to finish before the subscription is made. Subscribing to
  // kTopic alone is what leaves kOtherTopic as a topic the node has not joined.
  void SetUp() override {
    testing::run_task([this]() -> Task<void> {
      auto node = co_await node::CoreNode::create(std::nullopt, {}, testing::loopback_config({}));
      CO_ASSERT(node.has_value());
      node_ = std::move(*node);
    }());
    auto subscription = node_->gossip()->subscribe(kTopic, {});
    ASSERT_TRUE(subscription.has_value());
    subscription_ = std::move(*subscription);
  }
  // The subscription is released before the node it came from is closed.
  void TearDown() override {
    subscription_.reset();
    testing::run_task([this]() -> Task<void> { co_await node_->close(); }());
  }

  // A connection from `hostile` with its frame stream open.
  Task<void> dial(Hostile& hostile, std::optional<net::Connection>& connection,
                  std::optional<net::SendStream>& stream) {
    // The results go out through the optionals as each step succeeds, so a failed dial leaves them
    // empty; the tests check the connection again before they use it.
    auto dialled = co_await hostile.endpoint.connect_node_addr(node_->node_addr(), kAlpn);
    CO_ASSERT(dialled.has_value());
    connection = dialled->connection();
    auto opened = co_await connection->open_uni();
    CO_ASSERT(opened.has_value());
    stream = std::move(*opened);
  }

  // Optional because the node comes from an asynchronous create, which can only run in SetUp.
  std::optional<node::CoreNode> node_;
  std::shared_ptr<gossip_service::Subscription> subscription_;
};

TEST_F(GossipHostile, MalformedFrameClosesOnlyThatConnectionWithTheProtocolCode) {
  Hostile hostile, bystander;
  testing::run_task([&]() -> Task<void> {
    std::optional<net::Connection> bad, good;
    std::optional<net::SendStream> bad_stream, good_stream;
    co_await dial(hostile, bad, bad_stream);
    co_await dial(bystander, good, good_stream);
    CO_ASSERT(bad && good);
    co_await write_frame(*good_stream, {kTopic, gossip::Join{bystander.info()}});
    // A frame of another protocol version.
    std::vector<uint8_t> junk{36, 0, 0, 0, 9, 1};
    // The length prefix is little-endian 36, and the resize pads the body with zeros to exactly
    // that: 4 + 36 = 40 bytes. The frame is therefore complete, and it is refused for its content,
    // not for being cut short.
    junk.resize(4 + 36);
    (void)co_await bad_stream->write_all(junk);
    // Waits for the node to close the connection, so the checks on the other peer below run after
    // the refusal.
    auto cause = co_await bad->closed();
    EXPECT_EQ(cause.application_code(), gossip_service::kProtocolCode) << cause.display();
    // The first event must be the bystander's arrival, which shows that the malformed frame
    // announced no neighbour ahead of it.
    auto event = co_await subscription_->events().pop();
    CO_ASSERT(event.has_value());
    EXPECT_EQ(event->kind, GossipEvent::Kind::kNeighborUp);
    EXPECT_EQ(event->peer, bystander.info().id);
    EXPECT_FALSE(good->close_reason().has_value()) << "the well-behaved peer was cut off too";
  }(), std::chrono::seconds(10));
}

TEST_F(GossipHostile, FrameForATopicNotJoinedIsAnsweredWithAGoodbye) {
  Hostile hostile;
  testing::run_task([&]() -> Task<void> {
    std::optional<net::Connection> connection;
    std::optional<net::SendStream> stream;
    co_await dial(hostile, connection, stream);
    CO_ASSERT(connection.has_value());
    co_await write_frame(*stream, {kOtherTopic, gossip::Join{hostile.info()}});
    auto incoming = co_await connection->accept_uni();
    CO_ASSERT(incoming.has_value());
    gossip::FrameReader decoder;
    std::vector<gossip::Frame> frames;
    // A frame may arrive split over several reads, so chunks are fed to the decoder until one is
    // whole. If the stream ends first, the inner optional is empty and the test fails instead of
    // looping.
    while (frames.empty()) {
      auto chunk = co_await incoming->read(4096);
      CO_ASSERT(chunk.has_value() && chunk->has_value());
      auto decoded = decoder.feed(**chunk);
      CO_ASSERT(decoded.has_value());
      frames = std::move(*decoded);
    }
    // The goodbye names the topic of the refused Join, not the one the node is subscribed to.
    EXPECT_EQ(frames.front(), (gossip::Frame{kOtherTopic, gossip::Disconnect{false}}));
  }(), std::chrono::seconds(10));
}

TEST_F(GossipHostile, NeighbourThatNeverReadsIsDroppedAsSlow) {
  Hostile hostile;
  testing::run_task([&]() -> Task<void> {
    std::optional<net::Connection> connection;
    std::optional<net::SendStream> stream;
    co_await dial(hostile, connection, stream);
    CO_ASSERT(connection.has_value());
    co_await write_frame(*stream, {kTopic, gossip::Join{hostile.info()}});
    // Broadcasting starts only once the node counts the peer as a neighbour; before that there
    // would be no queue for it to fill.
    auto up = co_await subscription_->events().pop();
    CO_ASSERT(up.has_value());
    EXPECT_EQ(up->kind, GossipEvent::Kind::kNeighborUp);
    // Never read: the transport's windows fill, then the node's queue for this peer.
    const std::vector<uint8_t> payload(16 * 1024, 7);
    // Sends at most 2000 * 16 KiB, about 31 MiB, and stops early once the connection is closed.
    // The short sleep every 64 rounds gives the node's tasks time to run. Each broadcast must
    // succeed even while this peer is stuck.
    for (int i = 0; i < 2000 && !connection->close_reason(); ++i) {
      EXPECT_TRUE(subscription_->broadcast(payload).has_value());
      if (i % 64 == 0) co_await runtime::sleep_for(std::chrono::milliseconds(1));
    }
    auto cause = co_await connection->closed();
    EXPECT_EQ(cause.application_code(), gossip_service::kSlowPeerCode) << cause.display();
    // The next event after the arrival is the departure, so the node's own broadcasts do not come
    // back to its subscriber.
    auto down = co_await subscription_->events().pop();
    CO_ASSERT(down.has_value());
    EXPECT_EQ(down->kind, GossipEvent::Kind::kNeighborDown);
  }(), std::chrono::seconds(20));
}

}  // namespace
}  // namespace vorel
