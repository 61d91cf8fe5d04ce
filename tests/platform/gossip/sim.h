// Many nodes in one process on a simulated clock and network, each with its topic state machines
// over one link table, as the node's gossip instance runs them. Dials take 20-50 ms and fail
// when the peer is crashed or cut off; frames go through the codec and arrive after 1-10 ms (in
// order per direction); a closed connection reaches its other end after that latency. A crash
// ends every connection of the node for the others within a second, as a transport's idle
// timeout would, and a partition the ones across the cut within 50 ms. Everything random comes
// from one seed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "platform/gossip/link_table.h"
#include "platform/gossip/topic.h"

namespace vorel::gossip::sim {

// Short periods so that a few simulated seconds cover several shuffles.
TopicConfig fast_config();
// The node's link rules, but a short frame queue so that a slow peer shows within a few
// hundred broadcasts.
LinkConfig link_rules();

TopicId topic_named(std::string_view name);

struct Delivery {
  TopicId topic{};
  std::string payload;
  PeerId from{};
  TimePoint at;
};

class Network {
 public:
  explicit Network(uint64_t seed, TopicConfig config = fast_config(),
                   LinkConfig links = link_rules());
  ~Network();

  size_t add_node();
  size_t size() const { return nodes_.size(); }
  const PeerInfo& info(size_t node) const;
  size_t index_of(const PeerId& id) const;
  // The node's state for `topic`, created on first use.
  TopicState& topic(size_t node, const TopicId& topic);

  const LinkTable& links(size_t node) const;

  void join(size_t node, const TopicId& topic, const std::vector<size_t>& via);
  // Leaves `topic` at `node` for good (its state stays, as a topic that was left).
  void leave(size_t node, const TopicId& topic);
  // Broadcasts `payload` (which the tests keep unique) from `node`.
  void broadcast(size_t node, const TopicId& topic, const std::string& payload);
  void crash(size_t node);
  // Cuts every link between `side` and the rest until `heal`.
  void partition(const std::vector<size_t>& side);
  void heal();
  // `node` stops reading: frames to it stay queued at their senders.
  void stall(size_t node);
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
  // Connections `node` closed for `why`.
  size_t closed(size_t node, LinkEnd why) const;
  // Open connections between `a` and `b`, as the simulated network sees them.
  size_t open_connections(size_t a, size_t b) const;
  bool connection_open(ConnectionId id) const;

  // Frames for which this returns true are lost on the way.
  std::function<bool(size_t from, size_t to, const Frame& frame)> drop;

  // Broken rules of the views of `topic` over the live nodes: a node in its own view, a peer in
  // both views, a view over its size, an active link seen from one side only.
  std::vector<std::string> view_faults(const TopicId& topic) const;
  // Whether the active views of the live nodes form one connected graph.
  bool connected(const TopicId& topic) const;
  // Broken rules of the links of the live nodes: an active neighbour with no connection to send
  // on, or two neighbours sending on different connections or on one that is closed.
  std::vector<std::string> link_faults(const TopicId& topic) const;

 private:
  struct Node;
  struct Connection {
    size_t opener;
    size_t acceptor;
    bool open = true;
  };
  struct Event {
    TimePoint at;
    uint64_t order;
    std::function<void()> run;
    bool operator>(const Event& other) const {
      return at != other.at ? at > other.at : order > other.order;
    }
  };

  void schedule(Duration delay, std::function<void()> run);
  // Hands the topic's outputs to the node's links and subscribers.
  void drain(size_t node, TopicState& state);
  // Carries out what the node's link table decided, then tells the topics of lost peers.
  void settle(size_t node);
  void carry_out(size_t node);
  void send(size_t from, const TopicId& topic, const PeerInfo& to, const Message& message);
  void dial(size_t from, const PeerInfo& to);
  void write(size_t from, const PeerId& to);
  // The connection stops carrying frames; each live end other than `closer` hears it is gone
  // after `delay`.
  void end_connection(ConnectionId id, size_t closer, Duration delay);
  bool cut(size_t a, size_t b) const;
  Duration latency();

  uint64_t seed_;
  TopicConfig config_;
  LinkConfig link_config_;
  std::mt19937_64 rng_;
  TimePoint now_;
  uint64_t order_ = 0;
  std::priority_queue<Event, std::vector<Event>, std::greater<>> events_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<int> side_;
  std::map<std::string, size_t> copies_;
  std::map<std::pair<size_t, size_t>, FrameReader> decoders_;
  std::map<std::pair<size_t, size_t>, TimePoint> link_free_;
  std::map<ConnectionId, Connection> connections_;
  ConnectionId next_connection_ = 1;
};

}  // namespace vorel::gossip::sim
