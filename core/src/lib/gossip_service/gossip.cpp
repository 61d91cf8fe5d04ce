/*
 * Runs gossip topics over peer connections around one mutex-guarded State, which holds the topic
 * state machines, the link table and the live connections. Dialers, readers, writers, the timer,
 * accepted connections and subscriber calls each take the mutex and change a topic or the table. A
 * topic's outputs then pass through apply to the table or to subscriber queues, the table's
 * decisions through carry_out to connections and tasks, and lost peers through settle back to the
 * topics. Spawned coroutines hold State weakly and never wait with the mutex held, so a waiting
 * one neither keeps State alive nor blocks the others.
 */
#include "core/src/lib/gossip_service/gossip.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <random>

#include "core/src/lib/endpoint/address_card.h"
#include "platform/base/log.h"
#include "platform/gossip/link_table.h"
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

constexpr gossip::LinkConfig kLinkRules{
    .max_queued_frames = kMaxQueuedFrames,
    .max_queued_bytes = kMaxQueuedBytes,
    .grace = kLinkGrace,
    .max_extra_connections = kMaxExtraConnections,
    .write_batch_bytes = kWriteBatchBytes,
};

struct CloseAs {
  uint64_t code;
  std::string_view reason;
};

CloseAs close_as(gossip::LinkEnd why) {
  switch (why) {
    case gossip::LinkEnd::kDuplicate:
      return {kDuplicateCode, "duplicate"};
    case gossip::LinkEnd::kSlowPeer:
      return {kSlowPeerCode, "slow peer"};
    case gossip::LinkEnd::kUnused:
      return {0, "unused"};
    case gossip::LinkEnd::kClosing:
      return {0, "closing"};
    case gossip::LinkEnd::kLost:
      break;
  }
  return {0, ""};
}

// What runs for one link of the table: its dialer, its writer (from its first connection on)
// and a reader per connection. They end once the table drops the link.
struct LinkTasks {
  explicit LinkTasks(PeerId peer) : peer(peer) {}

  const PeerId peer;
  // Set under State's mutex once the table drops the link. The peer may by then have a new record
  // in the map, so a writer checks this flag on its own record instead of looking the peer up.
  bool gone = false;
  bool writing = false;
  // Rung when a running writer has new frames to take, and when the link is dropped so that the
  // writer can end.
  std::shared_ptr<runtime::Doorbell> wake = std::make_shared<runtime::Doorbell>();
  runtime::AbortOnDrop dialer;
  runtime::AbortOnDrop writer;
  std::vector<runtime::AbortOnDrop> readers;
};

// A topic lives as long as it has subscribers: subscribe creates it with the first, unsubscribe
// erases it with the last, and close clears whatever is left.
struct Topic {
  Topic(const TopicId& id, PeerInfo self, uint64_t seed)
      : state(id, std::move(self), gossip::TopicConfig{}, seed) {}

  gossip::TopicState state;
  std::map<uint64_t, std::shared_ptr<EventQueue>> subscribers;
};

}  // namespace

struct CoreGossip::State : std::enable_shared_from_this<CoreGossip::State> {
  // `links` reads this->self, because the parameter of the same name has been moved from by then;
  // this relies on self being declared before links.
  State(router::CoreEndpoint endpoint, PeerInfo self)
      : endpoint(std::move(endpoint)), self(std::move(self)), links(this->self.id, kLinkRules) {}

  const router::CoreEndpoint endpoint;
  const PeerInfo self;
  // Shared so that the timer loop can wait on its own reference without keeping State alive.
  const std::shared_ptr<runtime::Doorbell> deadlines_changed =
      std::make_shared<runtime::Doorbell>();

  std::mutex mutex;
  bool closed = false;
  std::map<TopicId, std::unique_ptr<Topic>> topics;
  gossip::LinkTable links;
  std::map<PeerId, std::shared_ptr<LinkTasks>> tasks;
  // Every connection handed to the table, until the table closes it or it is gone.
  std::map<gossip::ConnectionId, net::Connection> connections;
  gossip::ConnectionId next_connection = 1;
  std::vector<PeerId> lost;  // peers the topics have yet to hear are gone
  uint64_t next_subscription = 1;
  std::mt19937_64 random{std::random_device{}()};
  runtime::AbortOnDrop timers;

  // Everything below REQUIRES mutex held.
  void apply(Topic& topic);
  void send(const PeerInfo& to, const gossip::Frame& frame);
  // Does what the link table decided.
  void carry_out();
  gossip::ConnectionId hand_in(net::Connection connection);
  void connection_gone(const PeerId& peer, gossip::ConnectionId connection);
  void settle(TimePoint now);
  void deliver(const PeerId& from, gossip::Frame frame, TimePoint now);
  void run_due(TimePoint now);
  std::optional<TimePoint> next_deadline() const;
  bool topics_need(const PeerId& peer) const;
  void unsubscribe(const TopicId& topic, uint64_t id);
};

namespace {

using StatePtr = std::shared_ptr<CoreGossip::State>;
using WeakState = std::weak_ptr<CoreGossip::State>;

// Reads the one stream it accepts on this connection until the stream ends, a read fails or the
// bytes do not decode, then reports the connection gone. If no stream could be accepted, the loop
// is skipped and only that report is made.
Task<void> read_loop(WeakState weak, PeerId peer, gossip::ConnectionId id,
                     net::Connection connection) {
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
                     frames.error().display(),
                 {.peer = net::to_hex(peer)});
      close_connection(connection, kProtocolCode, "protocol");
      // Leaving the loop body releases the lock, which the cleanup below has to take again.
      break;
    }
    const TimePoint at = now();
    // All frames of a chunk are delivered with the same time, and one settle after them handles
    // every peer lost on the way.
    for (auto& frame : *frames) state->deliver(peer, std::move(frame), at);
    state->settle(at);
    state->deadlines_changed->ring();
  }
  if (auto state = weak.lock()) {
    std::lock_guard lock(state->mutex);
    state->connection_gone(peer, id);
    state->settle(now());
    state->deadlines_changed->ring();
  }
}

// Writes the link's batches in order, on one stream per connection. The lock is held to take a
// batch and copy its connection's handle, and again to report a failure, but not during the
// writes, so a slow peer holds up only its own writer.
Task<void> write_loop(WeakState weak, std::shared_ptr<LinkTasks> link) {
  std::optional<net::SendStream> stream;
  std::optional<gossip::ConnectionId> stream_on;
  // Frames a failed write handed back for the link's new connection, else taken from the queue.
  std::optional<gossip::LinkTable::Batch> batch;
  for (;;) {
    std::optional<net::Connection> connection;
    {
      auto state = weak.lock();
      if (!state) co_return;
      std::lock_guard lock(state->mutex);
      if (link->gone) co_return;
      if (!batch) batch = state->links.take_batch(link->peer);
      if (batch) {
        auto it = state->connections.find(batch->connection);
        // If the connection has left the map since the batch was made, this stays empty and the
        // batch counts as failed with nothing written.
        if (it != state->connections.end()) connection = it->second;
      }
    }
    if (!batch) {
      co_await link->wake->wait();
      continue;
    }
    bool failed = !connection;
    // True for the first batch and whenever the link moved to another connection: after writing on
    // connection 3, a batch for connection 7 opens a new stream, while a further batch for 3 goes
    // on with the open one.
    if (!failed && stream_on != batch->connection) {
      auto opened = co_await connection->open_uni();
      if (opened) {
        stream = std::move(*opened);
        stream_on = batch->connection;
      } else {
        failed = true;
      }
    }
    size_t written = 0;
    while (!failed && written < batch->frames.size()) {
      if (co_await stream->write_all(batch->frames[written])) {
        ++written;
      } else {
        failed = true;
      }
    }
    if (!failed) {
      batch.reset();
      continue;
    }
    auto state = weak.lock();
    if (!state) co_return;
    std::lock_guard lock(state->mutex);
    // A link dropped meanwhile may have been opened anew: its writer sends its frames.
    if (link->gone) co_return;
    // Only frames written whole are removed. If the third of five fails, written is 2, and the
    // three handed back to the table begin with the failed one, which is then sent again from its
    // first byte.
    batch->frames.erase(batch->frames.begin(),
                        batch->frames.begin() + static_cast<std::ptrdiff_t>(written));
    batch = state->links.write_failed(link->peer, std::move(*batch));
    state->carry_out();
    state->settle(now());
    state->deadlines_changed->ring();
  }
}

// Connects by the peer's id after telling the endpoint any addresses that came with it, then hands
// the outcome to the link table.
Task<void> dial(WeakState weak, router::CoreEndpoint endpoint, PeerInfo to) {
  if (!to.address.empty()) {
    auto card = endpoint::decode_address_card(to.address);
    // A card that does not decode or names another peer is ignored, and the dial goes on by id
    // alone.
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
  if (!connection) {
    if (state->links.dial_failed(to.id)) {
      log::debug("gossip: cannot reach " + net::to_hex(to.id) + ": " +
                     connection.error().display(),
                 {.peer = net::to_hex(to.id)});
      state->carry_out();
      state->settle(now());
    }
    co_return;
  }
  // hand_in runs before the table is told, so the connection is already in the map when carry_out
  // looks up the id.
  state->links.dialled(to.id, state->hand_in(connection->connection()), now());
  state->carry_out();
  state->settle(now());
  state->deadlines_changed->ring();
}

// Runs what is due, then sleeps until the nearest deadline or a ring of `changed`, whichever comes
// first. Either way it starts over and computes the deadline afresh, so it does not matter which
// of the two woke it. Without a deadline only a ring wakes it.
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
    // The deadline passed while the work above ran, so go round again without sleeping.
    if (wait <= gossip::Duration::zero()) continue;
    // The bell is a parameter, not a capture: a coroutine's frame keeps its own copy of
    // parameters, while captures live in the lambda object, which is gone after this round of the
    // loop.
    auto rung = [](std::shared_ptr<runtime::Doorbell> bell) -> Task<bool> {
      co_await bell->wait();
      co_return true;
    };
    auto woken = rung(changed);
    (void)co_await runtime::with_timeout(wait, std::move(woken));
  }
}

// Hands each accepted connection to the link table and returns at once; the connection lives on in
// State's map. The handler holds State weakly, so keeping the handler does not keep gossip
// running, and accept does nothing once State is gone.
class GossipProtocol final : public router::ProtocolHandler {
 public:
  explicit GossipProtocol(WeakState state) : state_(std::move(state)) {}

  Task<void> accept(connection::RpcConnection connection) override {
    auto state = state_.lock();
    if (!state) co_return;
    net::Connection quic = connection.connection();
    std::lock_guard lock(state->mutex);
    // Read before the next statement moves `quic` away.
    const PeerId peer = quic.remote_id();
    state->links.accepted(peer, state->hand_in(std::move(quic)), now());
    state->carry_out();
    state->settle(now());
    state->deadlines_changed->ring();
  }

 private:
  WeakState state_;
};

}  // namespace

// Takes the topic's pending outputs and acts on them: frames are sent, a released peer is reported
// to the link table, and the rest become subscriber events. Every call that changes a topic's
// state is followed by this, or its frames and events would stay behind in the topic.
void CoreGossip::State::apply(Topic& topic) {
  for (auto& output : topic.state.take_outputs()) {
    if (auto* send_frame = std::get_if<gossip::SendFrame>(&output)) {
      send(send_frame->to, gossip::Frame{topic.state.topic(), std::move(send_frame->message)});
      continue;
    }
    if (std::holds_alternative<gossip::ReleasePeer>(output)) {
      links.peers_released();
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
    // Each subscriber gets its own copy of the event. push never waits, which is why it can be
    // called with the mutex held.
    for (auto& [id, queue] : topic.subscribers) queue->push(event);
  }
}

// Queues the frame on the peer's link and carries out what the table decides. Frames to ourselves
// or after closing are dropped silently; one that cannot be encoded is logged and dropped.
void CoreGossip::State::send(const PeerInfo& to, const gossip::Frame& frame) {
  if (closed || to.id == self.id) return;
  auto bytes = gossip::encode_frame(frame);
  if (!bytes) {
    log::warn("gossip: frame not sent: " + bytes.error().display());
    return;
  }
  links.send(to, std::move(*bytes));
  carry_out();
}

void CoreGossip::State::carry_out() {
  // Finds or creates the peer's record. A dropped link's record has left the map, so a link opened
  // anew gets a fresh one, with its own writer and `gone` false.
  auto tasks_of = [&](const PeerId& peer) -> LinkTasks& {
    auto& entry = tasks[peer];
    if (!entry) entry = std::make_shared<LinkTasks>(peer);
    return *entry;
  };
  for (auto& action : links.take_actions()) {
    if (auto* dial_peer = std::get_if<gossip::DialPeer>(&action)) {
      tasks_of(dial_peer->peer.id).dialer =
          runtime::AbortOnDrop(runtime::spawn(dial(weak_from_this(), endpoint, dial_peer->peer)));
    } else if (auto* read = std::get_if<gossip::ReadConnection>(&action)) {
      net::Connection& connection = connections.at(read->connection);
      connection.set_keep_alive(kKeepAlive);
      auto& readers = tasks_of(read->peer).readers;
      // Finished readers are swept out whenever one is added, so reconnects do not make the list
      // grow without end.
      std::erase_if(readers, [](const runtime::AbortOnDrop& reader) {
        return reader.handle().is_finished();
      });
      readers.emplace_back(
          runtime::spawn(read_loop(weak_from_this(), read->peer, read->connection, connection)));
    } else if (auto* write = std::get_if<gossip::WriteFrames>(&action)) {
      auto& link = tasks_of(write->peer);
      // One writer serves a record for its whole life. The first request starts it and needs no
      // ring, since the writer looks for a batch before it first waits.
      if (!link.writing) {
        link.writing = true;
        link.writer =
            runtime::AbortOnDrop(runtime::spawn(write_loop(weak_from_this(), tasks[write->peer])));
      } else {
        link.wake->ring();
      }
    } else if (auto* close = std::get_if<gossip::CloseConnection>(&action)) {
      auto it = connections.find(close->connection);
      // A connection that is already gone needs no closing.
      if (it == connections.end()) continue;
      const CloseAs as = close_as(close->why);
      close_connection(it->second, as.code, as.reason);
      connections.erase(it);
    } else {
      auto& drop = std::get<gossip::DropLink>(action);
      if (drop.why == gossip::LinkEnd::kSlowPeer) {
        log::warn("gossip: dropping " + net::to_hex(drop.peer) + ": it does not keep up",
                  {.peer = net::to_hex(drop.peer)});
      }
      // The writer shares this record, so the record can outlast its place in the map. The flag
      // and the ring make a waiting writer wake, see that the link is gone and return.
      if (auto it = tasks.find(drop.peer); it != tasks.end()) {
        std::shared_ptr<LinkTasks> link = std::move(it->second);
        tasks.erase(it);
        link->gone = true;
        link->wake->ring();
      }
      // Only noted here: carry_out may be running inside apply, while a topic's outputs are being
      // walked, so the topics hear of the loss later, from settle.
      if (drop.peer_lost) lost.push_back(drop.peer);
    }
  }
}

// Registers the connection under a new id. Ids count up and are not reused, so an old reader or
// batch cannot reach a later connection by its id.
gossip::ConnectionId CoreGossip::State::hand_in(net::Connection connection) {
  const gossip::ConnectionId id = next_connection++;
  connections.emplace(id, std::move(connection));
  return id;
}

// The map entry goes last, so that a close decided by the table still finds the connection. If
// that close erased it already, the erase here does nothing.
void CoreGossip::State::connection_gone(const PeerId& peer, gossip::ConnectionId connection) {
  links.connection_gone(peer, connection);
  carry_out();
  connections.erase(connection);
}

// Tells every topic about each lost peer. A topic's answer can send frames that cost further
// links, which adds to `lost` during the loop, so each peer is copied and popped first and the
// loop runs until the list is empty. The table is settled afterwards, when the topics know which
// peers they still need.
void CoreGossip::State::settle(TimePoint now) {
  while (!lost.empty()) {
    const PeerId peer = lost.back();
    lost.pop_back();
    for (auto& [id, topic] : topics) {
      topic->state.peer_lost(peer, now);
      apply(*topic);
    }
  }
  links.settle(now, [this](const PeerId& peer) { return topics_need(peer); });
}

bool CoreGossip::State::topics_need(const PeerId& peer) const {
  return std::any_of(topics.begin(), topics.end(),
                     [&](const auto& entry) { return entry.second->state.needs_peer(peer); });
}

void CoreGossip::State::deliver(const PeerId& from, gossip::Frame frame, TimePoint now) {
  auto it = topics.find(frame.topic);
  if (it == topics.end()) {
    // Not ours: say so once per frame, unless it is a goodbye itself.
    if (!std::holds_alternative<gossip::Disconnect>(frame.message)) {
      // Answering a Disconnect with another would keep two peers that both lack the topic sending
      // them back and forth forever.
      send(PeerInfo{from, {}}, gossip::Frame{frame.topic, gossip::Disconnect{false}});
    }
    return;
  }
  it->second->state.handle(from, frame.message, now);
  apply(*it->second);
}

// Ticks the topics whose deadline has come, the exact moment included: with deadlines at 100 and
// 250, a run at 100 ticks the first alone. The link table is ticked on every run.
void CoreGossip::State::run_due(TimePoint now) {
  for (auto& [id, topic] : topics) {
    const auto deadline = topic->state.next_deadline();
    if (deadline && *deadline <= now) {
      topic->state.tick(now);
      apply(*topic);
    }
  }
  links.tick(now, [this](const PeerId& peer) { return topics_need(peer); });
  carry_out();
}

// The earliest deadline among the links and all topics: with none for the links and topics at 300
// and 120, the result is 120. nullopt means that nothing is scheduled.
std::optional<TimePoint> CoreGossip::State::next_deadline() const {
  std::optional<TimePoint> next = links.next_deadline();
  for (const auto& [id, topic] : topics) {
    const auto deadline = topic->state.next_deadline();
    if (deadline && (!next || *deadline < *next)) next = deadline;
  }
  return next;
}

// Ends one subscriber's queue and, if it was the last, leaves the topic. Does nothing when the
// topic is already gone, as after close.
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
  // Only after apply, which sends the goodbyes that leave produced, and before the table settles,
  // so that topics_need no longer counts this topic's peers.
  topics.erase(it);
  links.peers_released();
  settle(at);
  deadlines_changed->ring();
}

Subscription::~Subscription() {
  auto owner = owner_.lock();
  if (!owner) return;
  // Declared after `owner` and therefore released before it. If `owner` is the last reference, the
  // destructor of CoreGossip runs next and takes this same mutex.
  std::lock_guard lock(owner->state_->mutex);
  owner->state_->unsubscribe(topic_, id_);
}

// Fails as closed when the instance is gone or closed, or the topic no longer exists. Otherwise
// the topic's outputs are sent out under the same lock before its own result is returned.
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

std::shared_ptr<CoreGossip> CoreGossip::spawn(router::CoreEndpoint endpoint) {
  PeerInfo self{endpoint.endpoint().id(), {}};
  // Encoded once, at the start, since self is const from then on. If it cannot be encoded within
  // kMaxAddress, the address stays empty.
  if (auto card = endpoint::encode_address_card(endpoint.endpoint_addr(), gossip::kMaxAddress)) {
    self.address = std::move(*card);
  }
  auto state = std::make_shared<State>(std::move(endpoint), std::move(self));
  // The loop takes State as a weak pointer; a strong one would be a cycle, as State itself holds
  // the timer task.
  state->timers =
      runtime::AbortOnDrop(runtime::spawn(timer_loop(state, state->deadlines_changed)));
  return std::shared_ptr<CoreGossip>(new CoreGossip(std::move(state)));
}

CoreGossip::~CoreGossip() {
  std::lock_guard lock(state_->mutex);
  // A coroutine or handler that has State locked at this moment can keep it alive past this
  // object, and finds it marked closed.
  state_->closed = true;
  // No goodbyes here: the connections frames go out on close, and the rest are dropped.
  state_->links.shut_down();
  state_->links.drop_all(/*close_leftovers=*/false);
  state_->carry_out();
  state_->connections.clear();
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
  // A new topic's entry starts as null and is filled by the next line; a topic joined before is
  // shared, and its join below merely adds the new bootstrap peers.
  auto& topic = state.topics[topic_id];
  if (!topic) topic = std::make_unique<Topic>(topic_id, state.self, state.random());
  const uint64_t id = state.next_subscription++;
  auto events = std::make_shared<EventQueue>();
  // Registered before the join, so that events the join itself produces reach this subscriber too.
  topic->subscribers.emplace(id, events);
  std::vector<PeerInfo> peers;
  for (const auto& peer : bootstrap) {
    // Our own id is skipped, and the others carry no address, so they are dialled by id alone.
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

// Leaves every topic, waits up to 500 ms for the goodbyes to go out, then drops all links. A
// second call returns at once, even while the first is still waiting.
Task<void> CoreGossip::close() {
  // This reference keeps State alive across the waits below, even if the CoreGossip object is
  // destroyed meanwhile.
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
    // Only after the goodbyes went through apply, because send drops everything once this is set.
    state->closed = true;
    state->links.shut_down();
  }
  const auto give_up = now() + kGoodbyeWait;
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (state->links.drained() || now() >= give_up) break;
    }
    // Sleeps with the mutex released, since the writers need it to take the remaining batches.
    co_await runtime::sleep_for(std::chrono::milliseconds(20));
  }
  std::lock_guard lock(state->mutex);
  state->links.drop_all(/*close_leftovers=*/true);
  state->carry_out();
  state->timers = runtime::AbortOnDrop();
}

}  // namespace vorel::gossip_service
