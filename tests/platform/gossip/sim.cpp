/*
 * Simulates a network of nodes, each with its topic states and one link table, on a virtual clock,
 * with delays drawn from one seeded generator. A call or an arriving frame changes a topic state;
 * drain turns its outputs into frames, losses and deliveries, and carry_out turns link actions
 * into dials, writes and closes that return later as events. Time moves only in run_for, which
 * runs the earliest event or deadline. Whoever changes a topic state must drain it and then settle
 * the node, or its outputs and lost peers are left waiting.
 */
#include "tests/platform/gossip/sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace vorel::gossip::sim {

using std::chrono::milliseconds;

// Settings not named here keep the defaults of TopicConfig. The waits in the tests assume periods
// of this order, so longer ones need longer runs.
TopicConfig fast_config() {
  TopicConfig config;
  config.shuffle_period = std::chrono::seconds(3);
  config.neighbor_timeout = std::chrono::seconds(1);
  return config;
}

// Tests read the frame limit and the grace from here, so their bounds and waits follow a change.
// With 64 frames allowed, the byte limit is reached first only if frames average more than 128
// KiB.
LinkConfig link_rules() {
  return LinkConfig{
      .max_queued_frames = 64,
      .max_queued_bytes = 8 * 1024 * 1024,
      .grace = std::chrono::seconds(10),
      .max_extra_connections = 2,
      .write_batch_bytes = 256 * 1024,
  };
}

// Short names are padded with zeros and long ones cut to the size of the id, so two names that
// differ only after that length give the same topic.
TopicId topic_named(std::string_view name) {
  TopicId id{};
  std::copy_n(name.begin(), std::min(name.size(), id.size()), id.begin());
  return id;
}

// One simulated process. A node that is not alive gets no ticks and no frames, while one that is
// alive but not reading still ticks and sends.
struct Network::Node {
  PeerInfo info;
  bool alive = true;
  bool reading = true;
  std::map<TopicId, std::unique_ptr<TopicState>> topics;
  std::unique_ptr<LinkTable> links;
  std::vector<PeerId> unheard;  // peers whose link was lost, not yet told to the topics
  std::vector<Delivery> deliveries;
  std::vector<PeerId> lost;
  std::vector<size_t> sent_by_type = std::vector<size_t>(std::variant_size_v<Message>);
  std::map<LinkEnd, size_t> closed;

  // All topics of a node share one link per peer, so the link is needed as long as a single topic
  // needs it.
  bool topics_need(const PeerId& peer) const {
    return std::any_of(topics.begin(), topics.end(),
                       [&](const auto& entry) { return entry.second->needs_peer(peer); });
  }
};

Network::Network(uint64_t seed, TopicConfig config, LinkConfig links)
    : seed_(seed),
      config_(config),
      link_config_(links),
      rng_(seed),
      now_(TimePoint() + std::chrono::hours(1)) {}

Network::~Network() = default;

size_t Network::add_node() {
  auto node = std::make_unique<Node>();
  const size_t index = nodes_.size();
  node->info.id.fill(0x5a);
  // The index goes into the first two bytes, low byte first: node 300 gets 0x2c and 0x01. index_of
  // reads it back, which limits a network to 65536 nodes.
  node->info.id[0] = static_cast<uint8_t>(index);
  node->info.id[1] = static_cast<uint8_t>(index >> 8);
  const std::string address = "node-" + std::to_string(index);
  node->info.address.assign(address.begin(), address.end());
  node->links = std::make_unique<LinkTable>(node->info.id, link_config_);
  nodes_.push_back(std::move(node));
  side_.push_back(0);
  return index;
}

const PeerInfo& Network::info(size_t node) const { return nodes_.at(node)->info; }

const LinkTable& Network::links(size_t node) const { return *nodes_.at(node)->links; }

size_t Network::index_of(const PeerId& id) const {
  const size_t index = id[0] | (static_cast<size_t>(id[1]) << 8);
  // The full id is compared as well, so an id that merely starts with a valid index is not taken
  // for that node.
  if (index >= nodes_.size() || nodes_[index]->info.id != id) return SIZE_MAX;
  return index;
}

// Creates the state on first use, so even a look at a topic makes the node take part in it: frames
// for that topic are then handled instead of skipped.
TopicState& Network::topic(size_t node, const TopicId& topic) {
  auto& slot = nodes_.at(node)->topics[topic];
  if (!slot) {
    // Mixing in the node and the first byte of the topic gives the states different but repeatable
    // seeds. Topics that share a first byte share the seed on a node.
    const uint64_t seed = seed_ * 0x9e3779b97f4a7c15ULL + node * 1000003ULL + topic[0];
    slot = std::make_unique<TopicState>(topic, nodes_[node]->info, config_, seed);
  }
  return *slot;
}

void Network::join(size_t node, const TopicId& topic, const std::vector<size_t>& via) {
  std::vector<PeerInfo> bootstrap;
  for (size_t peer : via) bootstrap.push_back(info(peer));
  TopicState& state = this->topic(node, topic);
  state.join(bootstrap, now_);
  drain(node, state);
  settle(node);
}

void Network::leave(size_t node, const TopicId& topic) {
  TopicState& state = this->topic(node, topic);
  state.leave(now_);
  drain(node, state);
  settle(node);
}

void Network::broadcast(size_t node, const TopicId& topic, const std::string& payload) {
  TopicState& state = this->topic(node, topic);
  // A failed assertion returns from this function only; the test goes on, with the failure
  // recorded.
  ASSERT_TRUE(state.broadcast(std::vector<uint8_t>(payload.begin(), payload.end()), now_));
  drain(node, state);
  settle(node);
}

void Network::crash(size_t node) {
  nodes_.at(node)->alive = false;
  for (auto& [id, connection] : connections_) {
    if (connection.open && (connection.opener == node || connection.acceptor == node)) {
      // The crashed node is named as the closer, so only the other end is told, 200 to 999 ms
      // later, as if by a timeout.
      end_connection(id, node, milliseconds(200 + rng_() % 800));
    }
  }
}

void Network::partition(const std::vector<size_t>& side) {
  for (size_t node : side) side_.at(node) = 1;
  for (auto& [id, connection] : connections_) {
    if (connection.open && cut(connection.opener, connection.acceptor)) {
      // SIZE_MAX matches no node, so both ends hear that the connection is gone, after 10 to 49
      // ms.
      end_connection(id, SIZE_MAX, milliseconds(10 + rng_() % 40));
    }
  }
}

void Network::heal() { std::fill(side_.begin(), side_.end(), 0); }

void Network::stall(size_t node) { nodes_.at(node)->reading = false; }

bool Network::cut(size_t a, size_t b) const { return side_[a] != side_[b]; }

Duration Network::latency() { return std::chrono::microseconds(1000 + rng_() % 9001); }

void Network::schedule(Duration delay, std::function<void()> run) {
  events_.push(Event{now_ + delay, order_++, std::move(run)});
}

void Network::end_connection(ConnectionId id, size_t closer, Duration delay) {
  Connection& connection = connections_.at(id);
  // Both ends may close the same connection. The first call wins, and a later one neither reports
  // the loss again nor changes who is told.
  if (!connection.open) return;
  // The connection counts as closed at once, before the other end hears of it, so frames still on
  // their way over it are lost.
  connection.open = false;
  for (size_t end : {connection.opener, connection.acceptor}) {
    if (end == closer) continue;
    const size_t other = end == connection.opener ? connection.acceptor : connection.opener;
    schedule(delay, [this, end, peer = info(other).id, id] {
      if (!alive(end)) return;
      nodes_[end]->links->connection_gone(peer, id);
      settle(end);
    });
  }
}

void Network::send(size_t from, const TopicId& topic, const PeerInfo& to, const Message& message) {
  const size_t dest = index_of(to.id);
  if (dest == SIZE_MAX) return;
  Node& sender = *nodes_[from];
  ++sender.sent_by_type[message.index()];
  const Frame frame{topic, message};
  if (const auto* gossip = std::get_if<Gossip>(&message)) {
    // Copies are counted before the drop hook runs, so a payload lost by the hook still counts as
    // sent.
    ++copies_[std::string(gossip->payload.begin(), gossip->payload.end())];
  }
  auto bytes = encode_frame(frame);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  if (drop && drop(from, dest, frame)) return;
  sender.links->send(to, std::move(*bytes));
  // This runs inside drain, so it only carries out link actions. Peers found lost meanwhile wait
  // in unheard until the caller of drain settles the node.
  carry_out(from);
}

void Network::dial(size_t from, const PeerInfo& to) {
  schedule(milliseconds(20 + rng_() % 30), [this, from, peer = to.id] {
    if (!alive(from)) return;
    const size_t dest = index_of(peer);
    // The outcome is decided when the dial ends, so a crash or a cut that comes while it is under
    // way makes it fail.
    if (dest == SIZE_MAX || !alive(dest) || cut(from, dest)) {
      nodes_[from]->links->dial_failed(peer);
      settle(from);
      return;
    }
    const ConnectionId id = next_connection_++;
    // The connection is recorded before either table hears of it, because settling the acceptor
    // may already close it and end_connection looks it up with at.
    connections_.emplace(id, Connection{from, dest});
    nodes_[dest]->links->accepted(info(from).id, id, now_);
    settle(dest);
    nodes_[from]->links->dialled(peer, id, now_);
    settle(from);
  });
}

void Network::write(size_t from, const PeerId& to) {
  const size_t dest = index_of(to);
  // Reading is checked when frames are written, not when they arrive, so those already on their
  // way to a node that stalls still get there.
  if (dest == SIZE_MAX || !nodes_[dest]->reading) return;  // the frames wait in the queue
  while (auto batch = nodes_[from]->links->take_batch(to)) {
    for (auto& bytes : batch->frames) {
      // One ordered stream per direction of a link.
      TimePoint& free_at = link_free_[{from, dest}];
      // A frame never arrives before an earlier one in the same direction. If the first is due at
      // 9 ms and the next draws 2 ms, the second is moved to 9 ms as well.
      const TimePoint at = std::max(now_ + latency(), free_at);
      free_at = at;
      schedule(at - now_, [this, from, dest, id = batch->connection, bytes = std::move(bytes)] {
        if (!alive(dest) || !alive(from) || cut(from, dest) || !connections_.at(id).open) return;
        auto frames = decoders_[{from, dest}].feed(bytes);
        ASSERT_TRUE(frames.has_value()) << frames.error().message();
        for (const Frame& f : *frames) {
          auto it = nodes_[dest]->topics.find(f.topic);
          if (it == nodes_[dest]->topics.end()) continue;
          it->second->handle(info(from).id, f.message, now_);
          // Draining after each frame sends the replies to one message before the next message of
          // the same batch is handled.
          drain(dest, *it->second);
        }
        settle(dest);
      });
    }
  }
}

void Network::carry_out(size_t node) {
  Node& n = *nodes_[node];
  for (LinkAction& action : n.links->take_actions()) {
    if (auto* dial_peer = std::get_if<DialPeer>(&action)) {
      dial(node, dial_peer->peer);
    } else if (auto* write_frames = std::get_if<WriteFrames>(&action)) {
      write(node, write_frames->peer);
    } else if (auto* close = std::get_if<CloseConnection>(&action)) {
      // The reason is counted only at the node that decides to close; the other end just learns
      // that the connection is gone.
      ++n.closed[close->why];
      end_connection(close->connection, node, latency());
    } else if (auto* dropped = std::get_if<DropLink>(&action)) {
      // Topics are not told here, because their answers would send frames and come back into this
      // function while it still walks the actions.
      if (dropped->peer_lost) n.unheard.push_back(dropped->peer);
    }
    // ReadConnection: frames reach a node on every open connection it has.
  }
}

void Network::settle(size_t node) {
  Node& n = *nodes_[node];
  carry_out(node);
  // Telling a topic about a loss can make it send, and that can uncover further lost peers. The
  // loop therefore runs until none are left, and the links are asked last, when the topics know
  // which peers they still need.
  while (!n.unheard.empty()) {
    const PeerId peer = n.unheard.back();
    n.unheard.pop_back();
    for (auto& [topic, state] : n.topics) {
      state->peer_lost(peer, now_);
      drain(node, *state);
    }
  }
  n.links->settle(now_, [&](const PeerId& peer) { return n.topics_need(peer); });
}

void Network::drain(size_t node, TopicState& state) {
  for (Output& output : state.take_outputs()) {
    if (auto* frame = std::get_if<SendFrame>(&output)) {
      send(node, state.topic(), frame->to, frame->message);
    } else if (std::holds_alternative<ReleasePeer>(output)) {
      // The link table is not told which peer was released; it finds out in settle by asking
      // whether the topics still need each one.
      nodes_[node]->links->peers_released();
    } else if (auto* down = std::get_if<NeighborDown>(&output)) {
      nodes_[node]->lost.push_back(down->peer);
    } else if (auto* received = std::get_if<Received>(&output)) {
      nodes_[node]->deliveries.push_back(
          Delivery{state.topic(), std::string(received->payload.begin(), received->payload.end()),
                   received->from, now_});
    }
  }
}

void Network::run_for(Duration duration) {
  const TimePoint end = now_ + duration;
  // Deadlines are collected anew in each round, since one step can move those of several nodes.
  for (;;) {
    // The earliest deadline of a topic or, when `due` stays null, of a node's links.
    std::optional<TimePoint> next_tick;
    TopicState* due = nullptr;
    size_t due_node = 0;
    auto consider = [&](std::optional<TimePoint> deadline, size_t n, TopicState* state) {
      // The comparison is strict, so on a tie the first one considered wins: lower nodes first,
      // and a node's topics before its links.
      if (deadline && (!next_tick || *deadline < *next_tick)) {
        next_tick = deadline;
        due = state;
        due_node = n;
      }
    };
    for (size_t n = 0; n < nodes_.size(); ++n) {
      if (!nodes_[n]->alive) continue;
      for (auto& [topic, state] : nodes_[n]->topics) {
        consider(state->next_deadline(), n, state.get());
      }
      consider(nodes_[n]->links->next_deadline(), n, nullptr);
    }
    // An event due at the same instant as a deadline goes first, so a reply that arrives just in
    // time is seen before the timeout fires.
    const bool event_first = !events_.empty() && (!next_tick || events_.top().at <= *next_tick);
    // With nothing pending this lies just past the end and stops the loop. An event due exactly at
    // the end still runs.
    const TimePoint at = event_first ? events_.top().at : next_tick.value_or(end + Duration(1));
    if (at > end) break;
    // A deadline may already have passed when it is found; it then runs at the current time, and
    // the clock never goes back.
    now_ = std::max(now_, at);
    if (event_first) {
      auto run = std::move(events_.top().run);
      // The event leaves the queue before it runs, because running it may schedule others and
      // change which one is on top.
      events_.pop();
      run();
    } else if (due) {
      due->tick(now_);
      drain(due_node, *due);
      settle(due_node);
    } else {
      Node& node = *nodes_[due_node];
      node.links->tick(now_, [&](const PeerId& peer) { return node.topics_need(peer); });
      settle(due_node);
    }
  }
  // The clock moves to the end even if nothing happened, so each call takes exactly the duration
  // it was given.
  now_ = end;
}

bool Network::alive(size_t node) const { return nodes_.at(node)->alive; }

std::vector<size_t> Network::live() const {
  std::vector<size_t> out;
  for (size_t n = 0; n < nodes_.size(); ++n) {
    if (nodes_[n]->alive) out.push_back(n);
  }
  return out;
}

const std::vector<Delivery>& Network::deliveries(size_t node) const {
  return nodes_.at(node)->deliveries;
}

size_t Network::times_received(size_t node, const TopicId& topic,
                               const std::string& payload) const {
  const auto& all = nodes_.at(node)->deliveries;
  return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const Delivery& d) {
    return d.topic == topic && d.payload == payload;
  }));
}

size_t Network::copies_sent(const std::string& payload) const {
  auto it = copies_.find(payload);
  return it == copies_.end() ? 0 : it->second;
}

size_t Network::frames_sent(size_t node, size_t type) const {
  return nodes_.at(node)->sent_by_type.at(type);
}

const std::vector<PeerId>& Network::neighbors_lost(size_t node) const {
  return nodes_.at(node)->lost;
}

size_t Network::closed(size_t node, LinkEnd why) const {
  const auto& counts = nodes_.at(node)->closed;
  auto it = counts.find(why);
  return it == counts.end() ? 0 : it->second;
}

size_t Network::open_connections(size_t a, size_t b) const {
  return static_cast<size_t>(
      std::count_if(connections_.begin(), connections_.end(), [&](const auto& entry) {
        // Closed connections stay in the map, hence the check of open. Either node may have been
        // the one that dialled.
        const Connection& c = entry.second;
        return c.open && ((c.opener == a && c.acceptor == b) || (c.opener == b && c.acceptor == a));
      }));
}

std::vector<std::string> Network::view_faults(const TopicId& topic) const {
  std::vector<std::string> faults;
  auto fault = [&](size_t node, const std::string& what) {
    faults.push_back("node " + std::to_string(node) + ": " + what);
  };
  for (size_t n : live()) {
    auto it = nodes_[n]->topics.find(topic);
    if (it == nodes_[n]->topics.end()) continue;
    const auto active = it->second->active_view();
    const auto passive = it->second->passive_view();
    const PeerId& self = info(n).id;
    if (active.size() > config_.active_size) fault(n, "active view over its size");
    if (passive.size() > config_.passive_size) fault(n, "passive view over its size");
    for (const auto* view : {&active, &passive}) {
      if (std::find(view->begin(), view->end(), self) != view->end()) fault(n, "self in a view");
      // A set drops repeats, so a view of three entries with one peer twice gives a set of two and
      // is reported.
      if (std::set<PeerId>(view->begin(), view->end()).size() != view->size()) {
        fault(n, "a peer twice in a view");
      }
    }
    for (const PeerId& peer : active) {
      if (std::find(passive.begin(), passive.end(), peer) != passive.end()) {
        fault(n, "a peer in both views");
      }
      const size_t other = index_of(peer);
      if (other == SIZE_MAX || !alive(other)) {
        fault(n, "a neighbour that is gone");
        // Without this, the lookup below would index a node that does not exist or compare with
        // the view of a crashed one.
        continue;
      }
      // Being neighbours must be mutual. The neighbour has to have the topic at all, since at
      // throws otherwise.
      const auto back = nodes_[other]->topics.at(topic)->active_view();
      if (std::find(back.begin(), back.end(), self) == back.end()) {
        fault(n, "neighbour " + std::to_string(other) + " does not have it");
      }
    }
  }
  return faults;
}

// Walks the active views from the first live node and compares how many it reached with how many
// live. A network without live nodes counts as connected.
bool Network::connected(const TopicId& topic) const {
  const auto nodes = live();
  if (nodes.empty()) return true;
  std::set<size_t> reached{nodes.front()};
  std::vector<size_t> stack{nodes.front()};
  while (!stack.empty()) {
    const size_t n = stack.back();
    stack.pop_back();
    for (const PeerId& peer : nodes_[n]->topics.at(topic)->active_view()) {
      const size_t other = index_of(peer);
      // insert reports whether the node is new, so each is pushed once and cycles in the views end
      // the walk normally.
      if (other != SIZE_MAX && alive(other) && reached.insert(other).second) {
        stack.push_back(other);
      }
    }
  }
  return reached.size() == nodes.size();
}

bool Network::connection_open(ConnectionId id) const {
  auto it = connections_.find(id);
  return it != connections_.end() && it->second.open;
}

// Checks that neighbours agree on one open connection, which a dial race could upset. Each pair is
// looked at from both ends, so a disagreement between mutual neighbours is listed twice.
std::vector<std::string> Network::link_faults(const TopicId& topic) const {
  std::vector<std::string> faults;
  for (size_t n : live()) {
    auto it = nodes_[n]->topics.find(topic);
    if (it == nodes_[n]->topics.end()) continue;
    for (const PeerId& peer : it->second->active_view()) {
      const size_t other = index_of(peer);
      if (other == SIZE_MAX || !alive(other)) continue;  // view_faults says so
      const std::string pair = "nodes " + std::to_string(n) + " and " + std::to_string(other);
      const auto mine = links(n).sending_on(peer);
      const auto theirs = links(other).sending_on(info(n).id);
      if (!mine) {
        faults.push_back(pair + ": neighbours without a connection to send on");
      } else if (mine != theirs) {
        faults.push_back(pair + ": neighbours sending on different connections");
      } else if (!connections_.at(*mine).open) {
        faults.push_back(pair + ": neighbours sending on a closed connection");
      }
    }
  }
  return faults;
}

}  // namespace vorel::gossip::sim
