#include "core/src/lib/gossip_service/gossip.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <random>

#include "core/src/lib/endpoint/address_card.h"
#include "platform/base/log.h"
#include "platform/gossip/topic.h"
#include "platform/runtime/doorbell.h"
#include "platform/runtime/spawn.h"
#include "platform/runtime/time.h"

namespace vorel::gossip_service {

using gossip::PeerId;
using gossip::PeerInfo;
using gossip::TimePoint;
using gossip::TopicId;
using runtime::Task;

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// Frames a writer takes from the queue at once; at least one, however large.
constexpr size_t kWriteBatchBytes = 256 * 1024;
// Connections of one peer kept only to be read out, beyond the one frames go out on.
constexpr size_t kMaxExtraConnections = 2;
// How long closing waits for the goodbyes to leave.
constexpr auto kGoodbyeWait = std::chrono::milliseconds(500);

const std::vector<uint8_t>& gossip_alpn() {
  static const std::vector<uint8_t> alpn(kGossipAlpn.begin(), kGossipAlpn.end());
  return alpn;
}

void close_connection(net::Connection& connection, uint64_t code, std::string_view reason) {
  (void)connection.close(code, {reinterpret_cast<const uint8_t*>(reason.data()), reason.size()});
}

TimePoint now() { return gossip::Clock::now(); }

// Everything about one neighbouring node: the connection frames go out on, connections kept
// only to be read until they close, and the frames waiting for the writer.
struct Link {
  explicit Link(PeerId peer) : peer(peer) {}

  struct Extra {
    net::Connection connection;
    TimePoint close_at;
  };

  const PeerId peer;
  std::optional<net::Connection> primary;
  PeerId primary_opener{};
  std::vector<Extra> extras;
  std::deque<std::vector<uint8_t>> queue;
  size_t queued_bytes = 0;
  bool gone = false;
  std::optional<TimePoint> unused_since;
  std::shared_ptr<runtime::Doorbell> wake = std::make_shared<runtime::Doorbell>();
  runtime::AbortOnDrop dialer;
  runtime::AbortOnDrop writer;
  std::vector<runtime::AbortOnDrop> readers;
};

struct Topic {
  Topic(const TopicId& id, PeerInfo self, uint64_t seed)
      : state(id, std::move(self), gossip::TopicConfig{}, seed) {}

  gossip::TopicState state;
  std::map<uint64_t, std::shared_ptr<EventQueue>> subscribers;
};

}  // namespace

struct CoreGossip::State : std::enable_shared_from_this<CoreGossip::State> {
  State(router::CoreNetClient endpoint, PeerInfo self)
      : endpoint(std::move(endpoint)), self(std::move(self)) {}

  const router::CoreNetClient endpoint;
  const PeerInfo self;
  const std::shared_ptr<runtime::Doorbell> deadlines_changed =
      std::make_shared<runtime::Doorbell>();

  std::mutex mutex;
  bool closed = false;
  std::map<TopicId, std::unique_ptr<Topic>> topics;
  std::map<PeerId, std::shared_ptr<Link>> links;
  std::vector<PeerId> lost;  // peers the topics have yet to hear are gone
  bool released = false;     // a topic let a peer go: recheck which links are still needed
  uint64_t next_subscription = 1;
  std::mt19937_64 random{std::random_device{}()};
  runtime::AbortOnDrop timers;

  // Everything below REQUIRES mutex held.
  void apply(Topic& topic);
  void send(const PeerInfo& to, const gossip::Frame& frame);
  // Closes the peer's connections; unless `unused`, the topics then hear the peer is gone.
  void drop_link(const PeerId& peer, uint64_t code, std::string_view reason, bool unused = false);
  void settle(TimePoint now);
  void deliver(const PeerId& from, gossip::Frame frame, TimePoint now);
  void adopt(net::Connection connection, const PeerId& opener, TimePoint now);
  void connection_gone(const PeerId& peer, const void* key);
  void run_due(TimePoint now);
  std::optional<TimePoint> next_deadline() const;
  bool needed(const Link& link) const;
  void unsubscribe(const TopicId& topic, uint64_t id);
};

namespace {

using StatePtr = std::shared_ptr<CoreGossip::State>;
using WeakState = std::weak_ptr<CoreGossip::State>;

Task<void> read_loop(WeakState weak, PeerId peer, net::Connection connection) {
  auto stream = co_await connection.accept_uni();
  gossip::FrameReader decoder;
  for (bool open = stream.has_value(); open;) {
    auto chunk = co_await stream->read(kReadChunk);
    if (!chunk || !*chunk) break;
    auto frames = decoder.feed(**chunk);
    auto state = weak.lock();
    if (!state) co_return;
    std::lock_guard lock(state->mutex);
    if (!frames) {
      log::debug("gossip: closing the connection to " + net::to_hex(peer) + ": " +
                 frames.error().display());
      close_connection(connection, kProtocolCode, "protocol");
      break;
    }
    const TimePoint at = now();
    for (auto& frame : *frames) state->deliver(peer, std::move(frame), at);
    state->settle(at);
    state->deadlines_changed->ring();
  }
  if (auto state = weak.lock()) {
    std::lock_guard lock(state->mutex);
    state->connection_gone(peer, connection.key());
    state->settle(now());
    state->deadlines_changed->ring();
  }
}

Task<void> write_loop(WeakState weak, std::shared_ptr<Link> link) {
  std::optional<net::SendStream> stream;
  const void* stream_key = nullptr;
  for (;;) {
    std::vector<std::vector<uint8_t>> batch;
    std::optional<net::Connection> connection;
    {
      auto state = weak.lock();
      if (!state) co_return;
      std::lock_guard lock(state->mutex);
      if (link->gone) co_return;
      connection = link->primary;
      size_t bytes = 0;
      while (!link->queue.empty() && (batch.empty() || bytes < kWriteBatchBytes)) {
        bytes += link->queue.front().size();
        link->queued_bytes -= link->queue.front().size();
        batch.push_back(std::move(link->queue.front()));
        link->queue.pop_front();
      }
    }
    if (batch.empty() || !connection) {
      co_await link->wake->wait();
      continue;
    }
    bool failed = false;
    if (!stream || stream_key != connection->key()) {
      auto opened = co_await connection->open_uni();
      if (opened) {
        stream = std::move(*opened);
        stream_key = connection->key();
      } else {
        failed = true;
      }
    }
    for (size_t i = 0; !failed && i < batch.size(); ++i) {
      failed = !co_await stream->write_all(batch[i]);
    }
    if (failed) {
      if (auto state = weak.lock()) {
        std::lock_guard lock(state->mutex);
        state->connection_gone(link->peer, connection->key());
        state->settle(now());
      }
      co_return;
    }
  }
}

Task<void> dial(WeakState weak, router::CoreNetClient endpoint, PeerInfo to) {
  if (!to.address.empty()) {
    auto card = endpoint::decode_address_card(to.address);
    if (card && card->id == to.id) {
      net::Endpoint handle = endpoint.endpoint();  // a handle sharing the endpoint
      handle.add_node_addr(card->id, card->addresses, card->relay_url);
    }
  }
  std::string id = net::to_hex(to.id);
  auto connection = co_await endpoint.connect(std::move(id), gossip_alpn());
  auto state = weak.lock();
  if (!state) co_return;
  std::lock_guard lock(state->mutex);
  auto it = state->links.find(to.id);
  const bool wanted = it != state->links.end() && !state->closed;
  if (!connection) {
    if (wanted && !it->second->primary) {
      log::debug("gossip: cannot reach " + net::to_hex(to.id) + ": " +
                 connection.error().display());
      state->drop_link(to.id, 0, "");
      state->settle(now());
    }
    co_return;
  }
  net::Connection quic = connection->connection();
  if (!wanted) {
    close_connection(quic, 0, "unused");
    co_return;
  }
  state->adopt(std::move(quic), state->self.id, now());
  state->settle(now());
  state->deadlines_changed->ring();
}

Task<void> timer_loop(WeakState weak, std::shared_ptr<runtime::Doorbell> changed) {
  for (;;) {
    std::optional<TimePoint> next;
    {
      auto state = weak.lock();
      if (!state) co_return;
      std::lock_guard lock(state->mutex);
      if (state->closed) co_return;
      const TimePoint at = now();
      state->run_due(at);
      state->settle(at);
      next = state->next_deadline();
    }
    if (!next) {
      co_await changed->wait();
      continue;
    }
    const auto wait = *next - now();
    if (wait <= gossip::Duration::zero()) continue;
    auto rung = [](std::shared_ptr<runtime::Doorbell> bell) -> Task<bool> {
      co_await bell->wait();
      co_return true;
    };
    auto woken = rung(changed);
    (void)co_await runtime::with_timeout(wait, std::move(woken));
  }
}

class GossipProtocol final : public router::ProtocolHandler {
 public:
  explicit GossipProtocol(WeakState state) : state_(std::move(state)) {}

  Task<void> accept(connection::CoreConnection connection) override {
    auto state = state_.lock();
    if (!state) co_return;
    net::Connection quic = connection.connection();
    std::lock_guard lock(state->mutex);
    const PeerId opener = quic.remote_id();
    state->adopt(std::move(quic), opener, now());
    state->settle(now());
    state->deadlines_changed->ring();
  }

 private:
  WeakState state_;
};

}  // namespace

void CoreGossip::State::apply(Topic& topic) {
  for (auto& output : topic.state.take_outputs()) {
    if (auto* send_frame = std::get_if<gossip::SendFrame>(&output)) {
      send(send_frame->to, gossip::Frame{topic.state.topic(), std::move(send_frame->message)});
      continue;
    }
    if (std::holds_alternative<gossip::ReleasePeer>(output)) {
      released = true;
      continue;
    }
    GossipEvent event;
    if (auto* up = std::get_if<gossip::NeighborUp>(&output)) {
      event = {GossipEvent::Kind::kNeighborUp, {}, up->peer};
    } else if (auto* down = std::get_if<gossip::NeighborDown>(&output)) {
      event = {GossipEvent::Kind::kNeighborDown, {}, down->peer};
    } else {
      auto& received = std::get<gossip::Received>(output);
      event = {GossipEvent::Kind::kReceived, std::move(received.payload), received.originator,
               received.from};
    }
    for (auto& [id, queue] : topic.subscribers) queue->push(event);
  }
}

void CoreGossip::State::send(const PeerInfo& to, const gossip::Frame& frame) {
  if (closed || to.id == self.id) return;
  auto bytes = gossip::encode_frame(frame);
  if (!bytes) {
    log::warn("gossip: frame not sent: " + bytes.error().display());
    return;
  }
  auto& link = links[to.id];
  if (!link) {
    link = std::make_shared<Link>(to.id);
    link->dialer = runtime::AbortOnDrop(runtime::spawn(dial(weak_from_this(), endpoint, to)));
  }
  if (link->queue.size() >= kMaxQueuedFrames ||
      link->queued_bytes + bytes->size() > kMaxQueuedBytes) {
    log::warn("gossip: dropping " + net::to_hex(to.id) + ": it does not keep up");
    drop_link(to.id, kSlowPeerCode, "slow peer");
    return;
  }
  link->queued_bytes += bytes->size();
  link->queue.push_back(std::move(*bytes));
  link->unused_since.reset();
  link->wake->ring();
}

void CoreGossip::State::drop_link(const PeerId& peer, uint64_t code, std::string_view reason,
                                  bool unused) {
  auto it = links.find(peer);
  if (it == links.end()) return;
  std::shared_ptr<Link> link = std::move(it->second);
  links.erase(it);
  link->gone = true;
  link->wake->ring();
  if (link->primary) close_connection(*link->primary, code, reason);
  for (auto& extra : link->extras) close_connection(extra.connection, code, reason);
  if (!unused) lost.push_back(peer);
}

void CoreGossip::State::settle(TimePoint now) {
  while (!lost.empty()) {
    const PeerId peer = lost.back();
    lost.pop_back();
    for (auto& [id, topic] : topics) {
      topic->state.peer_lost(peer, now);
      apply(*topic);
    }
  }
  if (!released) return;
  released = false;
  for (auto& [peer, link] : links) {
    if (needed(*link)) {
      link->unused_since.reset();
    } else if (!link->unused_since) {
      link->unused_since = now;
    }
  }
}

bool CoreGossip::State::needed(const Link& link) const {
  if (!link.queue.empty()) return true;
  return std::any_of(topics.begin(), topics.end(),
                     [&](const auto& entry) { return entry.second->state.needs_peer(link.peer); });
}

void CoreGossip::State::deliver(const PeerId& from, gossip::Frame frame, TimePoint now) {
  auto it = topics.find(frame.topic);
  if (it == topics.end()) {
    // Not ours: say so once per frame, unless it is a goodbye itself.
    if (!std::holds_alternative<gossip::Disconnect>(frame.message)) {
      send(PeerInfo{from, {}}, gossip::Frame{frame.topic, gossip::Disconnect{false}});
    }
    return;
  }
  it->second->state.handle(from, frame.message, now);
  apply(*it->second);
}

void CoreGossip::State::adopt(net::Connection connection, const PeerId& opener, TimePoint now) {
  const PeerId peer = connection.remote_id();
  if (closed) {
    close_connection(connection, 0, "closing");
    return;
  }
  connection.set_keep_alive(kKeepAlive);
  auto& link = links[peer];
  if (!link) {
    link = std::make_shared<Link>(peer);
    link->unused_since = now;  // until a topic speaks to it
    released = true;
  }
  std::erase_if(link->readers,
                [](const runtime::AbortOnDrop& reader) { return reader.handle().is_finished(); });
  link->readers.emplace_back(runtime::spawn(read_loop(weak_from_this(), peer, connection)));
  if (!link->primary) {
    link->primary = connection;
    link->primary_opener = opener;
    link->writer = runtime::AbortOnDrop(runtime::spawn(write_loop(weak_from_this(), link)));
    return;
  }
  // Both ends keep sending on the connection opened by the smaller id (the newer of two opened
  // by one node); the other is read until it closes.
  if (opener <= link->primary_opener) {
    link->extras.push_back({*link->primary, now + kLinkGrace});
    link->primary = connection;
    link->primary_opener = opener;
    link->wake->ring();
  } else {
    link->extras.push_back({std::move(connection), now + kLinkGrace});
  }
  // A node that keeps dialling gets its older leftovers closed at once.
  while (link->extras.size() > kMaxExtraConnections) {
    close_connection(link->extras.front().connection, kDuplicateCode, "duplicate");
    link->extras.erase(link->extras.begin());
  }
}

void CoreGossip::State::connection_gone(const PeerId& peer, const void* key) {
  auto it = links.find(peer);
  if (it == links.end()) return;
  Link& link = *it->second;
  if (link.primary && link.primary->key() == key) {
    drop_link(peer, 0, "");
    return;
  }
  std::erase_if(link.extras, [&](const Link::Extra& extra) { return extra.connection.key() == key; });
}

void CoreGossip::State::run_due(TimePoint now) {
  for (auto& [id, topic] : topics) {
    const auto deadline = topic->state.next_deadline();
    if (deadline && *deadline <= now) {
      topic->state.tick(now);
      apply(*topic);
    }
  }
  std::vector<PeerId> unused;
  for (auto& [peer, link] : links) {
    std::erase_if(link->extras, [&](Link::Extra& extra) {
      if (extra.close_at > now) return false;
      close_connection(extra.connection, kDuplicateCode, "duplicate");
      return true;
    });
    if (link->unused_since && *link->unused_since + kLinkGrace <= now && !needed(*link)) {
      unused.push_back(peer);
    }
  }
  for (const PeerId& peer : unused) drop_link(peer, 0, "unused", true);
}

std::optional<TimePoint> CoreGossip::State::next_deadline() const {
  std::optional<TimePoint> next;
  auto consider = [&](TimePoint at) {
    if (!next || at < *next) next = at;
  };
  for (const auto& [id, topic] : topics) {
    if (auto deadline = topic->state.next_deadline()) consider(*deadline);
  }
  for (const auto& [peer, link] : links) {
    for (const auto& extra : link->extras) consider(extra.close_at);
    if (link->unused_since) consider(*link->unused_since + kLinkGrace);
  }
  return next;
}

void CoreGossip::State::unsubscribe(const TopicId& topic_id, uint64_t id) {
  auto it = topics.find(topic_id);
  if (it == topics.end()) return;
  Topic& topic = *it->second;
  if (auto sub = topic.subscribers.find(id); sub != topic.subscribers.end()) {
    sub->second->close();
    topic.subscribers.erase(sub);
  }
  if (!topic.subscribers.empty()) return;
  const TimePoint at = now();
  topic.state.leave(at);
  apply(topic);
  topics.erase(it);
  released = true;
  settle(at);
  deadlines_changed->ring();
}

Subscription::~Subscription() {
  auto owner = owner_.lock();
  if (!owner) return;
  std::lock_guard lock(owner->state_->mutex);
  owner->state_->unsubscribe(topic_, id_);
}

Status Subscription::broadcast(std::vector<uint8_t> content) const {
  auto owner = owner_.lock();
  if (!owner) return fail(Error::closed("gossip instance closed"));
  auto& state = *owner->state_;
  std::lock_guard lock(state.mutex);
  auto it = state.topics.find(topic_);
  if (state.closed || it == state.topics.end()) {
    return fail(Error::closed("gossip instance closed"));
  }
  const TimePoint at = now();
  auto sent = it->second->state.broadcast(std::move(content), at);
  state.apply(*it->second);
  state.settle(at);
  state.deadlines_changed->ring();
  return sent;
}

std::shared_ptr<CoreGossip> CoreGossip::spawn(router::CoreNetClient endpoint) {
  PeerInfo self{endpoint.endpoint().id(), {}};
  if (auto card = endpoint::encode_address_card(endpoint.endpoint_addr(), gossip::kMaxAddress)) {
    self.address = std::move(*card);
  }
  auto state = std::make_shared<State>(std::move(endpoint), std::move(self));
  state->timers =
      runtime::AbortOnDrop(runtime::spawn(timer_loop(state, state->deadlines_changed)));
  return std::shared_ptr<CoreGossip>(new CoreGossip(std::move(state)));
}

CoreGossip::~CoreGossip() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  for (auto& [peer, link] : state_->links) {
    link->gone = true;
    link->wake->ring();
    if (link->primary) close_connection(*link->primary, 0, "closing");
  }
  state_->links.clear();
  state_->timers = runtime::AbortOnDrop();
}

std::shared_ptr<router::ProtocolHandler> CoreGossip::protocol() {
  return std::make_shared<GossipProtocol>(state_);
}

Result<std::shared_ptr<Subscription>> CoreGossip::subscribe(
    const TopicId& topic_id, const std::vector<net::EndpointId>& bootstrap) {
  auto& state = *state_;
  std::lock_guard lock(state.mutex);
  if (state.closed) return fail(Error::closed("gossip instance closed"));
  const TimePoint at = now();
  auto& topic = state.topics[topic_id];
  if (!topic) topic = std::make_unique<Topic>(topic_id, state.self, state.random());
  const uint64_t id = state.next_subscription++;
  auto events = std::make_shared<EventQueue>();
  topic->subscribers.emplace(id, events);
  std::vector<PeerInfo> peers;
  for (const auto& peer : bootstrap) {
    if (peer != state.self.id) peers.push_back({peer, {}});
  }
  topic->state.join(peers, at);
  state.apply(*topic);
  state.settle(at);
  state.deadlines_changed->ring();
  // A topic joined before has neighbours whose arrival this subscriber never sees.
  return std::make_shared<Subscription>(weak_from_this(), topic_id, id, std::move(events),
                                        topic->state.active_view());
}

Task<void> CoreGossip::close() {
  auto state = state_;
  {
    std::lock_guard lock(state->mutex);
    if (state->closed) co_return;
    const TimePoint at = now();
    for (auto& [id, topic] : state->topics) {
      topic->state.leave(at);
      state->apply(*topic);
      for (auto& [sub, queue] : topic->subscribers) queue->close();
    }
    state->topics.clear();
    state->closed = true;
  }
  const auto give_up = now() + kGoodbyeWait;
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      const bool drained = std::all_of(state->links.begin(), state->links.end(),
                                       [](const auto& entry) { return entry.second->queue.empty(); });
      if (drained || now() >= give_up) break;
    }
    co_await runtime::sleep_for(std::chrono::milliseconds(20));
  }
  std::lock_guard lock(state->mutex);
  for (auto& [peer, link] : state->links) {
    link->gone = true;
    link->wake->ring();
    if (link->primary) close_connection(*link->primary, 0, "closing");
    for (auto& extra : link->extras) close_connection(extra.connection, 0, "closing");
  }
  state->links.clear();
  state->timers = runtime::AbortOnDrop();
}

}  // namespace vorel::gossip_service
