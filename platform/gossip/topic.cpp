/*
 * Runs one topic's gossip overlay by turning frames, lost peers and clock readings into queued
 * outputs. TopicState guards and dispatches, while State holds the data and the handlers. As long
 * as the topic runs, accept, make_room, demote and peer_lost keep the active view, the broadcast
 * tree and the neighbour events in step, and refill looks for a replacement after a loss. Local
 * broadcasts and received gossip share push, which sends whole messages to eager peers and batched
 * ids to lazy ones; pull_due fetches announced messages that did not arrive. Nothing is sent
 * directly: outputs collect in order until take_outputs empties the list.
 */
#include "platform/gossip/topic.h"

#include <algorithm>
#include <random>

#include "platform/gossip/broadcast_tree.h"
#include "platform/gossip/expiring_cache.h"
#include "platform/gossip/views.h"

namespace vorel::gossip {
namespace {

// The cache of received ids needs keys only, so this empty value turns it into a set whose entries
// age out.
struct Seen {};

std::vector<PeerId> ids_of(const std::vector<PeerInfo>& peers) {
  std::vector<PeerId> ids;
  ids.reserve(peers.size());
  for (const PeerInfo& peer : peers) ids.push_back(peer.id);
  return ids;
}

// An empty candidate means a timer that is not set, so it leaves the best time as it was.
void earliest(std::optional<TimePoint>& best, const std::optional<TimePoint>& candidate) {
  if (candidate && (!best || *candidate < *best)) best = candidate;
}

}  // namespace

struct TopicState::State {
  // Members are initialised in declaration order, not in the order of this list. The views read
  // self and config, and next_seq draws from rng, so those three must stay declared ahead of their
  // users. The id is taken from self because self_info has been moved from by then.
  State(TopicId topic_id, PeerInfo self_info, TopicConfig cfg, uint64_t seed)
      : topic(topic_id),
        self(std::move(self_info)),
        config(cfg),
        rng(seed),
        views(self.id, config.active_size, config.passive_size),
        received(config.id_cache_ttl, config.id_cache_size),
        payloads(config.payload_cache_ttl, config.payload_cache_size),
        join_backoff(config.join_backoff_first),
        // A node that restarts with the topic must not reuse the numbers of its earlier life,
        // or its first messages would be taken for ones already seen.
        next_seq(rng()) {}

  TopicId topic;
  PeerInfo self;
  TopicConfig config;
  std::mt19937_64 rng;
  Views views;
  BroadcastTree tree;
  ExpiringCache<Seen> received;
  ExpiringCache<Gossip> payloads;
  std::vector<Output> outputs;
  bool started = false;
  // Set once by leave and not cleared again. From then on inputs are ignored and broadcast returns
  // an error.
  bool left = false;

  // Kept after the first round of joins, because tick sends to the same contacts again while the
  // active view is empty.
  std::vector<PeerInfo> bootstrap;
  // Contacts sent a JOIN and not yet answered: each becomes a neighbour when it accepts.
  std::vector<PeerInfo> joining;
  // Empty while no retry is pending, which is how schedule_join knows that it may set one.
  std::optional<TimePoint> join_at;
  Duration join_backoff;

  struct NeighborRequest {
    PeerInfo peer;
    TimePoint deadline;
  };
  // At most one request is in flight: refill does nothing while this is set, so whoever settles a
  // request must reset it before calling refill.
  std::optional<NeighborRequest> request;
  // Candidates that refused or did not answer since the view was last found full or the
  // candidates exhausted: not asked again before then.
  std::vector<PeerId> refused;

  std::optional<TimePoint> shuffle_at;
  // The ids offered in the latest shuffle. When its reply is merged into a full passive view,
  // these are evicted first, since another node has just been told of them.
  std::vector<PeerId> shuffle_sent;
  std::optional<TimePoint> ihave_at;
  uint64_t next_seq;

  // ---- outputs

  void send(const PeerInfo& to, Message message) {
    outputs.push_back(SendFrame{to, std::move(message)});
  }
  // The tree knows neighbours by id only, so the full PeerInfo is looked up in the active view. A
  // peer that is no longer there gets nothing, without an error.
  void send_to_active(const PeerId& to, Message message) {
    if (const PeerInfo* peer = views.find_active(to)) send(*peer, std::move(message));
  }

  // ---- timers

  void start(TimePoint now) {
    // Each input except tick calls this, and only the first call has an effect. The shuffle timer
    // starts here because the constructor is given no time to count from.
    if (started) return;
    started = true;
    shuffle_at = now + jittered(config.shuffle_period);
  }

  // Spreads periodic work by +-20 % so that nodes started together do not stay in step.
  Duration jittered(Duration period) {
    // The factor runs from 800 to 1200 thousandths, so a 60 s period becomes 48 s to 72 s.
    // Dividing before multiplying keeps the product small, at the price of dropping a remainder
    // below 1000 clock ticks.
    const auto permille = static_cast<Duration::rep>(800 + rng() % 401);
    return Duration(period.count() / 1000 * permille);
  }

  // ---- membership

  void neighbor_up(const PeerInfo& peer) {
    views.add_active(peer);
    tree.add_neighbor(peer.id);
    outputs.push_back(NeighborUp{peer.id});
  }

  // Leaves the active view alone: callers have already removed the peer from it.
  void neighbor_down(const PeerId& peer) {
    tree.remove_neighbor(peer);
    outputs.push_back(NeighborDown{peer});
  }

  // Makes room in a full active view by demoting a random member to the passive view.
  void make_room() {
    if (!views.active_full() || views.active().empty()) return;
    // A copy is needed, since the entry is removed from the view below while its data is still in
    // use.
    const PeerInfo victim = *views.random_active(rng);
    send(victim, Disconnect{true});
    // The removal must come before add_passive, which ignores a peer that is still active.
    views.remove_active(victim.id);
    views.add_passive(victim, {}, rng);
    neighbor_down(victim.id);
    outputs.push_back(ReleasePeer{victim.id});
  }

  // Makes `peer` a neighbour, evicting another if the view is full. It does nothing for the node
  // itself or a present neighbour, so a repeated accept raises no second NeighborUp. `peer` must
  // not refer into `request`, which may be reset here before `peer` is used.
  void accept(const PeerInfo& peer) {
    if (peer.id == self.id || views.is_active(peer.id)) return;
    if (request && request->peer.id == peer.id) request.reset();
    // Room is made before the newcomer is added, so the newcomer cannot be picked as the random
    // victim.
    make_room();
    neighbor_up(peer);
  }

  void send_joins(TimePoint now) {
    size_t sent = 0;
    for (const PeerInfo& peer : bootstrap) {
      if (sent == config.active_size) break;
      // Contacts that are already neighbours count towards the limit too, so one round looks at no
      // more than the first active_size entries of the list.
      ++sent;
      if (views.is_active(peer.id)) continue;
      send(peer, Join{self});
      // The contact answers with an accepting NEIGHBOR_REPLY; a contact that cannot be
      // reached comes back as a lost peer, and the next round of joins asks it again.
      if (!find_joining(peer.id)) joining.push_back(peer);
    }
    (void)now;
  }

  const PeerInfo* find_joining(const PeerId& peer) const {
    auto it = std::find_if(joining.begin(), joining.end(),
                           [&](const PeerInfo& p) { return p.id == peer; });
    return it == joining.end() ? nullptr : &*it;
  }

  void forget_joining(const PeerId& peer) {
    std::erase_if(joining, [&](const PeerInfo& p) { return p.id == peer; });
  }

  void schedule_join(TimePoint now) {
    // A pending retry is left as it is, so repeated calls cannot keep pushing it back.
    if (!join_at && !bootstrap.empty()) join_at = now + join_backoff;
  }

  // Asks passive peers, one at a time, to fill the active view.
  void refill(TimePoint now) {
    if (left || request) return;
    if (views.active_full()) {
      // With the view full the search is over, and earlier refusals should not count against those
      // peers when a place next falls free.
      refused.clear();
      return;
    }
    std::vector<const PeerInfo*> candidates;
    for (const PeerInfo& peer : views.passive()) {
      if (std::find(refused.begin(), refused.end(), peer.id) == refused.end()) {
        candidates.push_back(&peer);
      }
    }
    if (candidates.empty()) {
      refused.clear();
      // With no candidate and no neighbour left, the bootstrap contacts are the remaining way back
      // in. With some neighbours left, the next shuffle clears the refusals and tries again.
      if (views.active().empty()) schedule_join(now);
      return;
    }
    const PeerInfo candidate = *candidates[rng() % candidates.size()];
    send(candidate, Neighbor{views.active().empty(), self});
    // The first field of the NEIGHBOR above is its priority: a node without neighbours asks with
    // high priority, which on_neighbor grants even when its own view is full.
    request = NeighborRequest{candidate, now + config.neighbor_timeout};
  }

  void candidate_failed(bool reachable, TimePoint now) {
    // Copied because the reset destroys the request that holds it. The reset in turn has to
    // precede refill, which returns early while a request is set.
    const PeerId peer = request->peer.id;
    request.reset();
    if (reachable) {
      // A reachable peer stays in the passive view for later and is only skipped for now. An
      // unanswered request also counts as reachable, since tick passes true on a timeout.
      refused.push_back(peer);
    } else {
      views.remove_passive(peer);
    }
    outputs.push_back(ReleasePeer{peer});
    refill(now);
  }

  void on_join(const PeerId& from, const PeerInfo& peer) {
    // The joiner speaks for itself only, so nobody can push a third node into our view.
    if (peer.id != from || peer.id == self.id) return;
    // A joiner that asks again (its answer was lost) is answered again, and only answered.
    const bool again = views.is_active(peer.id);
    // Accepting comes before the reply, because send_to_active only reaches members of the active
    // view.
    if (!again) accept(peer);
    send_to_active(peer.id, NeighborReply{true});
    if (again) return;
    for (const PeerInfo& member : views.active()) {
      if (member.id != peer.id) send(member, ForwardJoin{peer, config.active_walk});
    }
  }

  // Takes one step of a joiner's random walk. With the default walks the contact sends ttl 6, the
  // fourth node sees 3 and stores the joiner as passive, and the seventh sees 0 and accepts it.
  // The walk ends sooner at a node that has no neighbour besides the sender, and it is dropped at
  // one that already has the joiner as a neighbour.
  void on_forward_join(const PeerId& from, const ForwardJoin& m) {
    if (m.peer.id == self.id || views.is_active(m.peer.id)) return;
    const auto& active = views.active();
    const bool only_sender = active.empty() || (active.size() == 1 && active[0].id == from);
    if (m.ttl == 0 || only_sender) {
      accept(m.peer);
      // High priority makes the joiner accept in return, which keeps the link symmetric. Its reply
      // matches no request here and is ignored.
      send(m.peer, Neighbor{true, self});
      return;
    }
    if (m.ttl == config.passive_walk) views.add_passive(m.peer, {}, rng);
    if (auto next = views.random_active(rng, from)) {
      send(*next, ForwardJoin{m.peer, static_cast<uint8_t>(m.ttl - 1)});
    }
  }

  void on_neighbor(const PeerId& from, const Neighbor& m, TimePoint now) {
    if (m.peer.id != from || from == self.id) return;
    // The asker may have missed an earlier answer, so it is told yes again without any change to
    // the view.
    if (views.is_active(from)) {
      send_to_active(from, NeighborReply{true});
      return;
    }
    if (m.high_priority || !views.active_full()) {
      accept(m.peer);
      send_to_active(from, NeighborReply{true});
      refill(now);
      return;
    }
    send(m.peer, NeighborReply{false});
    views.add_passive(m.peer, {}, rng);
  }

  void on_neighbor_reply(const PeerId& from, bool accepted, TimePoint now) {
    if (const PeerInfo* contact = find_joining(from)) {
      // Copied first, because forget_joining erases the element that `contact` points to.
      const PeerInfo peer = *contact;
      forget_joining(from);
      if (accepted) accept(peer);
      outputs.push_back(ReleasePeer{from});
      return;
    }
    if (request && request->peer.id == from) {
      if (accepted) {
        const PeerInfo peer = request->peer;
        request.reset();
        accept(peer);
        refill(now);
      } else {
        candidate_failed(true, now);
      }
    }
    // Any other reply is stale: a request that crossed the peer's own and was settled by it.
  }

  // Removes an active member that went away or refused us.
  void demote(const PeerId& peer, bool keep, TimePoint now) {
    auto info = views.remove_active(peer);
    if (!info) return;
    if (keep) views.add_passive(*info, {}, rng);
    neighbor_down(peer);
    outputs.push_back(ReleasePeer{peer});
    refill(now);
  }

  void on_disconnect(const PeerId& from, bool alive, TimePoint now) {
    // A peer that is leaving for good must not stay behind as a replacement that refill would
    // later ask.
    if (!alive) views.remove_passive(from);
    if (views.is_active(from)) {
      demote(from, alive, now);
    } else if (request && request->peer.id == from) {
      candidate_failed(alive, now);
    }
  }

  void shuffle(TimePoint now) {
    shuffle_at = now + jittered(config.shuffle_period);
    // Each shuffle period gives the peers that refused another chance, so a view that is not full
    // keeps trying to fill.
    refused.clear();
    refill(now);
    if (views.active().empty()) return;
    // The node lists itself first, so the cut to kMaxShufflePeers below drops sampled peers before
    // it. The defaults give at most 1 + 3 + 4 = 8 entries.
    std::vector<PeerInfo> list{self};
    for (PeerInfo& peer : Views::sample(views.active(), config.shuffle_active, rng)) {
      list.push_back(std::move(peer));
    }
    for (PeerInfo& peer : Views::sample(views.passive(), config.shuffle_passive, rng)) {
      list.push_back(std::move(peer));
    }
    list.resize(std::min(list.size(), kMaxShufflePeers));
    shuffle_sent = ids_of(list);
    const PeerInfo target = *views.random_active(rng);
    send(target, Shuffle{self, config.active_walk, std::move(list)});
  }

  void merge(const std::vector<PeerInfo>& peers, std::span<const PeerId> evict_first) {
    for (const PeerInfo& peer : peers) views.add_passive(peer, evict_first, rng);
  }

  // Passes the shuffle on while its walk lasts, otherwise trades peers with the origin. Starting
  // from ttl 6, the first receiver forwards 5 and the sixth reaches 0 and answers. A ttl of 0 on
  // arrival stays 0 instead of wrapping round to 255.
  void on_shuffle(const PeerId& from, const Shuffle& m) {
    const uint8_t ttl = m.ttl == 0 ? 0 : static_cast<uint8_t>(m.ttl - 1);
    if (ttl > 0 && views.active().size() > 1) {
      if (auto next = views.random_active(rng, from)) {
        send(*next, Shuffle{m.origin, ttl, m.peers});
        return;
      }
    }
    if (m.origin.id == self.id) return;
    // The reply is sampled before the merge, so the origin does not get its own entries back as
    // news. The peers handed over are then the first to make way for those received.
    std::vector<PeerInfo> reply = Views::sample(views.passive(), m.peers.size(), rng);
    const std::vector<PeerId> sent = ids_of(reply);
    send(m.origin, ShuffleReply{std::move(reply)});
    // The origin is often no neighbour, so the connection used for the reply is given up unless
    // something else needs it.
    if (!needs(m.origin.id)) outputs.push_back(ReleasePeer{m.origin.id});
    merge(m.peers, sent);
  }

  bool needs(const PeerId& peer) const {
    return views.is_active(peer) || (request && request->peer.id == peer) || find_joining(peer);
  }

  // ---- broadcast

  void queue_ihave(const PeerId& to, const IHaveEntry& entry, TimePoint now) {
    if (auto full = tree.queue_ihave(to, entry)) {
      send_to_active(to, IHave{std::move(*full)});
    }
    // Only the first queued entry sets the timer, so later ones cannot delay it. With a 50 ms
    // delay, entries queued at 0 and 30 ms both leave at 50 ms.
    if (!ihave_at) ihave_at = now + config.ihave_delay;
  }

  void push(const MessageId& id, const Gossip& gossip, const std::optional<PeerId>& except,
            TimePoint now) {
    for (const PeerId& peer : tree.eager()) {
      // An empty `except` equals no peer, so a local broadcast goes to every eager and lazy
      // neighbour.
      if (peer != except) send_to_active(peer, gossip);
    }
    for (const PeerId& peer : tree.lazy()) {
      if (peer != except) queue_ihave(peer, IHaveEntry{id, gossip.round}, now);
    }
  }

  // Handles a payload from a neighbour. The first copy is delivered, makes its sender eager and is
  // pushed on to the others. A later copy shows that the link is redundant, so both ends turn it
  // lazy: this one directly, the sender through the PRUNE.
  void on_gossip(const PeerId& from, const Gossip& m, TimePoint now) {
    const MessageId id = message_id(topic, m);
    if (received.contains(id, now)) {
      tree.make_lazy(from);
      send_to_active(from, Prune{});
      return;
    }
    outputs.push_back(Received{from, m.originator, m.payload});
    received.put(id, Seen{}, now);
    tree.forget(id);
    Gossip next = m;
    // The round stops at its maximum, since one more step would wrap it to 0 and make a long path
    // look like the shortest.
    if (next.round < UINT16_MAX) ++next.round;
    tree.make_eager(from);
    push(id, next, from, now);
    // Stored last, because the move empties `next`, which push still has to read.
    payloads.put(id, std::move(next), now);
  }

  void on_ihave(const PeerId& from, const IHave& m, TimePoint now) {
    for (const IHaveEntry& entry : m.entries) {
      if (received.contains(entry.id, now)) continue;
      tree.announce(entry.id, from, entry.round, now + config.graft_timeout);
    }
  }

  void on_graft(const PeerId& from, const Graft& m, TimePoint now) {
    // A GRAFT restores the tree link even if it names no message or the payload has left the
    // cache.
    tree.make_eager(from);
    if (!m.id) return;
    if (const Gossip* cached = payloads.find(*m.id, now)) send_to_active(from, *cached);
  }

  void pull_due(TimePoint now) {
    // Each pass takes one announcer of an overdue message and hands the tree a new retry time. An
    // announcer that is no longer a neighbour is skipped.
    while (auto id = tree.next_due(now)) {
      auto announcer = tree.pop_announcer(*id, now + config.graft_retry);
      if (!announcer || !views.is_active(announcer->peer)) continue;
      tree.make_eager(announcer->peer);
      send_to_active(announcer->peer, Graft{*id, announcer->round});
    }
  }

  void flush_ihaves() {
    ihave_at.reset();
    for (auto& [peer, entries] : tree.take_ihaves()) {
      send_to_active(peer, IHave{std::move(entries)});
    }
  }
};

TopicState::TopicState(TopicId topic, PeerInfo self, TopicConfig config, uint64_t seed)
    : state_(std::make_unique<State>(topic, std::move(self), config, seed)) {}

TopicState::~TopicState() = default;

void TopicState::join(std::span<const PeerInfo> bootstrap, TimePoint now) {
  State& s = *state_;
  if (s.left) return;
  s.start(now);
  s.bootstrap.clear();
  for (const PeerInfo& peer : bootstrap) {
    const bool duplicate = std::any_of(s.bootstrap.begin(), s.bootstrap.end(),
                                       [&](const PeerInfo& p) { return p.id == peer.id; });
    // Duplicates would use up places in the limited round of send_joins.
    if (peer.id != s.self.id && !duplicate) s.bootstrap.push_back(peer);
  }
  if (s.bootstrap.empty()) return;
  s.send_joins(now);
  s.join_backoff = s.config.join_backoff_first;
  // Set even though the joins have just gone out. With the defaults the gaps between rounds are 1,
  // 2, 4, 8, 16 and then 30 s, until a tick finds a neighbour.
  s.join_at = now + s.join_backoff;
}

void TopicState::handle(const PeerId& from, const Message& message, TimePoint now) {
  State& s = *state_;
  if (s.left || from == s.self.id) return;
  s.start(now);
  // Membership frames are taken from peers outside the active view, because joiners, candidates
  // and shuffle origins are not neighbours yet.
  if (const auto* m = std::get_if<Join>(&message)) return s.on_join(from, m->peer);
  if (const auto* m = std::get_if<ForwardJoin>(&message)) return s.on_forward_join(from, *m);
  if (const auto* m = std::get_if<Neighbor>(&message)) return s.on_neighbor(from, *m, now);
  if (const auto* m = std::get_if<NeighborReply>(&message)) {
    return s.on_neighbor_reply(from, m->accepted, now);
  }
  if (const auto* m = std::get_if<Disconnect>(&message)) {
    return s.on_disconnect(from, m->alive, now);
  }
  if (const auto* m = std::get_if<Shuffle>(&message)) return s.on_shuffle(from, *m);
  if (const auto* m = std::get_if<ShuffleReply>(&message)) return s.merge(m->peers, s.shuffle_sent);
  // The broadcast tree lives on the active view only.
  if (!s.views.is_active(from)) return;
  if (const auto* m = std::get_if<Gossip>(&message)) return s.on_gossip(from, *m, now);
  if (const auto* m = std::get_if<IHave>(&message)) return s.on_ihave(from, *m, now);
  if (const auto* m = std::get_if<Graft>(&message)) return s.on_graft(from, *m, now);
  if (std::holds_alternative<Prune>(message)) s.tree.make_lazy(from);
}

void TopicState::peer_lost(const PeerId& peer, TimePoint now) {
  State& s = *state_;
  if (s.left) return;
  s.start(now);
  s.forget_joining(peer);
  // Checked first because candidate_failed also drops the peer from the passive view and moves on
  // to the next candidate.
  if (s.request && s.request->peer.id == peer) return s.candidate_failed(false, now);
  // A peer that cannot be reached is no replacement either.
  s.views.remove_passive(peer);
  if (s.views.remove_active(peer)) {
    // No ReleasePeer is queued here, as the connection is already gone.
    s.neighbor_down(peer);
    s.refill(now);
  }
}

void TopicState::tick(TimePoint now) {
  State& s = *state_;
  if (s.left) return;
  s.received.expire(now);
  s.payloads.expire(now);
  if (s.join_at && *s.join_at <= now) {
    s.join_at.reset();
    if (s.views.active().empty()) {
      s.send_joins(now);
      s.join_backoff = std::min(s.join_backoff * 2, s.config.join_backoff_max);
      s.join_at = now + s.join_backoff;
    } else {
      // Neighbours were found, so no retry is set, and a later isolation starts again from the
      // shortest delay.
      s.join_backoff = s.config.join_backoff_first;
    }
  }
  if (s.request && s.request->deadline <= now) s.candidate_failed(true, now);
  s.pull_due(now);
  if (s.ihave_at && *s.ihave_at <= now) s.flush_ihaves();
  if (s.shuffle_at && *s.shuffle_at <= now) s.shuffle(now);
}

Status TopicState::broadcast(std::vector<uint8_t> payload, TimePoint now) {
  State& s = *state_;
  if (s.left) return fail(Error::invalid_argument("gossip: the topic was left"));
  if (payload.size() > kMaxPayload) {
    return fail(Error::invalid_argument("gossip: payload over its limit"));
  }
  s.start(now);
  Gossip gossip{s.self.id, s.next_seq++, 0, std::move(payload)};
  const MessageId id = message_id(s.topic, gossip);
  // Recording the node's own id makes a copy that comes back count as a duplicate, so it is not
  // delivered here as a received message.
  s.received.put(id, Seen{}, now);
  s.push(id, gossip, std::nullopt, now);
  s.payloads.put(id, std::move(gossip), now);
  return {};
}

// Queues the goodbyes first, while the view, request and joins can still be read, and then empties
// the state. The outputs are kept, so the driver must still take them after this call.
void TopicState::leave(TimePoint now) {
  State& s = *state_;
  if (s.left) return;
  (void)now;
  for (const PeerInfo& peer : s.views.active()) {
    s.send(peer, Disconnect{false});
    s.outputs.push_back(NeighborDown{peer.id});
    s.outputs.push_back(ReleasePeer{peer.id});
  }
  if (s.request) s.outputs.push_back(ReleasePeer{s.request->peer.id});
  for (const PeerInfo& contact : s.joining) s.outputs.push_back(ReleasePeer{contact.id});
  s.joining.clear();
  s.left = true;
  // Zero capacities leave the views unable to hold anything, so needs_peer is false for every peer
  // from now on.
  s.views = Views(s.self.id, 0, 0);
  s.tree = BroadcastTree();
  s.received = ExpiringCache<Seen>(s.config.id_cache_ttl, 0);
  s.payloads = ExpiringCache<Gossip>(s.config.payload_cache_ttl, 0);
  s.request.reset();
  s.join_at.reset();
  s.shuffle_at.reset();
  s.ihave_at.reset();
  s.bootstrap.clear();
}

// Covers the five timers that tick acts on. Cache expiry adds no deadline of its own and is done
// whenever a tick happens to run.
std::optional<TimePoint> TopicState::next_deadline() const {
  const State& s = *state_;
  std::optional<TimePoint> next;
  earliest(next, s.join_at);
  if (s.request) earliest(next, s.request->deadline);
  earliest(next, s.tree.next_timer());
  earliest(next, s.ihave_at);
  earliest(next, s.shuffle_at);
  return next;
}

std::vector<Output> TopicState::take_outputs() { return std::exchange(state_->outputs, {}); }

bool TopicState::needs_peer(const PeerId& peer) const { return state_->needs(peer); }

const TopicId& TopicState::topic() const { return state_->topic; }

std::vector<PeerId> TopicState::active_view() const { return ids_of(state_->views.active()); }

std::vector<PeerId> TopicState::passive_view() const { return ids_of(state_->views.passive()); }

std::vector<PeerId> TopicState::eager_peers() const { return state_->tree.eager(); }

std::vector<PeerId> TopicState::lazy_peers() const { return state_->tree.lazy(); }

TopicStats TopicState::stats() const {
  const State& s = *state_;
  return TopicStats{s.received.size(), s.payloads.size(), s.tree.missing_ids(),
                    s.tree.missing_announcers(), s.tree.queued_ihaves()};
}

}  // namespace vorel::gossip
