// Many topic state machines in one process on a simulated clock and network: frames go through
// the codec and arrive after 1-10 ms (in order per link), a send to a crashed or cut-off node
// comes back as a lost peer, and a crash reaches everyone who talked to the node within a
// second, as a transport's idle timeout would. Everything random comes from one seed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "platform/gossip/topic.h"

namespace vorel::gossip::sim {

// Short periods so that a few simulated seconds cover several shuffles.
TopicConfig fast_config();

TopicId topic_named(std::string_view name);

struct Delivery {
  TopicId topic{};
  std::string payload;
  PeerId from{};
  TimePoint at;
};

class Network {
 public:
  explicit Network(uint64_t seed, TopicConfig config = fast_config());
  ~Network();

  size_t add_node();
  size_t size() const { return nodes_.size(); }
  const PeerInfo& info(size_t node) const;
  size_t index_of(const PeerId& id) const;
  // The node's state for `topic`, created on first use.
  TopicState& topic(size_t node, const TopicId& topic);

  void join(size_t node, const TopicId& topic, const std::vector<size_t>& via);
  // Broadcasts `payload` (which the tests keep unique) from `node`.
  void broadcast(size_t node, const TopicId& topic, const std::string& payload);
  void crash(size_t node);
  // Cuts every link between `side` and the rest until `heal`.
  void partition(const std::vector<size_t>& side);
  void heal();
  void run_for(Duration duration);

  TimePoint now() const { return now_; }
  bool alive(size_t node) const;
  std::vector<size_t> live() const;

  const std::vector<Delivery>& deliveries(size_t node) const;
  size_t times_received(size_t node, const TopicId& topic, const std::string& payload) const;
  // GOSSIP frames sent for `payload`, over all topics.
  size_t copies_sent(const std::string& payload) const;
  // Frames of a message type (its index in `Message`) that `node` sent.
  size_t frames_sent(size_t node, size_t type) const;
  const std::vector<PeerId>& neighbors_lost(size_t node) const;

  // Frames for which this returns true are lost on the way.
  std::function<bool(size_t from, size_t to, const Frame& frame)> drop;

  // Broken rules of the views of `topic` over the live nodes: a node in its own view, a peer in
  // both views, a view over its size, an active link seen from one side only.
  std::vector<std::string> view_faults(const TopicId& topic) const;
  // Whether the active views of the live nodes form one connected graph.
  bool connected(const TopicId& topic) const;

 private:
  struct Node;
  struct Event {
    TimePoint at;
    uint64_t order;
    std::function<void()> run;
    bool operator>(const Event& other) const {
      return at != other.at ? at > other.at : order > other.order;
    }
  };

  void schedule(Duration delay, std::function<void()> run);
  void drain(size_t node, TopicState& state);
  void send(size_t from, const TopicId& topic, const PeerInfo& to, const Message& message);
  void lose_peer(size_t node, const TopicId& topic, size_t peer, Duration delay);
  bool cut(size_t a, size_t b) const;
  Duration latency();

  uint64_t seed_;
  TopicConfig config_;
  std::mt19937_64 rng_;
  TimePoint now_;
  uint64_t order_ = 0;
  std::priority_queue<Event, std::vector<Event>, std::greater<>> events_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<int> side_;
  std::map<std::string, size_t> copies_;
  std::map<std::pair<size_t, size_t>, FrameReader> decoders_;
  std::map<std::pair<size_t, size_t>, TimePoint> link_free_;
};

}  // namespace vorel::gossip::sim
