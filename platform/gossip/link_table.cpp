#include "platform/gossip/link_table.h"

#include <algorithm>
#include <utility>

namespace vorel::gossip {

LinkTable::LinkTable(PeerId self, LinkConfig config) : self_(self), config_(config) {}

void LinkTable::send(const PeerInfo& to, std::vector<uint8_t> frame) {
  if (shut_down_ || to.id == self_) return;
  auto [it, opened] = links_.try_emplace(to.id);
  if (opened) actions_.push_back(DialPeer{to});
  Link& link = it->second;
  if (link.queue.size() >= config_.max_queued_frames ||
      link.queued_bytes + frame.size() > config_.max_queued_bytes) {
    drop(to.id, LinkEnd::kSlowPeer);
    return;
  }
  link.queued_bytes += frame.size();
  link.queue.push_back(std::move(frame));
  link.unused_since.reset();
  if (link.primary) actions_.push_back(WriteFrames{to.id});
}

void LinkTable::accepted(const PeerId& peer, ConnectionId connection, TimePoint now) {
  if (shut_down_) {
    actions_.push_back(CloseConnection{peer, connection, LinkEnd::kClosing});
    return;
  }
  adopt(peer, connection, peer, now);
}

void LinkTable::dialled(const PeerId& peer, ConnectionId connection, TimePoint now) {
  if (shut_down_ || !links_.contains(peer)) {
    actions_.push_back(CloseConnection{peer, connection, LinkEnd::kUnused});
    return;
  }
  adopt(peer, connection, self_, now);
}

bool LinkTable::dial_failed(const PeerId& peer) {
  auto it = links_.find(peer);
  if (shut_down_ || it == links_.end() || it->second.primary) return false;
  drop(peer, LinkEnd::kLost);
  return true;
}

void LinkTable::adopt(const PeerId& peer, ConnectionId connection, const PeerId& opener,
                      TimePoint now) {
  auto [it, opened] = links_.try_emplace(peer);
  Link& link = it->second;
  if (opened) {
    link.unused_since = now;  // until a topic speaks to it
    recheck_ = true;
  }
  actions_.push_back(ReadConnection{peer, connection});
  if (!link.primary) {
    link.primary = connection;
    link.primary_opener = opener;
    actions_.push_back(WriteFrames{peer});
    return;
  }
  // Both ends keep sending on the connection opened by the smaller id (the newer of two opened
  // by one node), so both pick the same one whatever order the connections came up in.
  if (opener <= link.primary_opener) {
    link.leftovers.push_back({*link.primary, now + config_.grace});
    link.primary = connection;
    link.primary_opener = opener;
    actions_.push_back(WriteFrames{peer});
  } else {
    link.leftovers.push_back({connection, now + config_.grace});
  }
  // A node that keeps dialling gets its older leftovers closed at once.
  while (link.leftovers.size() > config_.max_extra_connections) {
    actions_.push_back(
        CloseConnection{peer, link.leftovers.front().connection, LinkEnd::kDuplicate});
    link.leftovers.erase(link.leftovers.begin());
  }
}

void LinkTable::connection_gone(const PeerId& peer, ConnectionId connection) {
  auto it = links_.find(peer);
  if (it == links_.end()) return;
  Link& link = it->second;
  if (link.primary == connection) {
    drop(peer, LinkEnd::kLost);
    return;
  }
  std::erase_if(link.leftovers,
                [&](const Leftover& leftover) { return leftover.connection == connection; });
}

void LinkTable::drop(const PeerId& peer, LinkEnd why) {
  auto it = links_.find(peer);
  if (it == links_.end()) return;
  const Link& link = it->second;
  if (link.primary) actions_.push_back(CloseConnection{peer, *link.primary, why});
  for (const Leftover& leftover : link.leftovers) {
    actions_.push_back(CloseConnection{peer, leftover.connection, why});
  }
  links_.erase(it);
  // A link closed because nobody needed it, or by this node closing, is no news to the topics.
  const bool lost = why == LinkEnd::kLost || why == LinkEnd::kSlowPeer;
  actions_.push_back(DropLink{peer, why, lost});
}

bool LinkTable::needed(const PeerId& peer, const Link& link, const NeedsPeer& needs) const {
  return !link.queue.empty() || needs(peer);
}

void LinkTable::settle(TimePoint now, const NeedsPeer& needs) {
  const bool released = std::exchange(recheck_, false);
  for (auto& [peer, link] : links_) {
    // Only a release makes a busy link idle; an idle link a topic needs again is busy again at
    // once, so its next grace starts from the next time nobody needs it.
    if (!released && !link.unused_since) continue;
    if (needed(peer, link, needs)) {
      link.unused_since.reset();
    } else if (!link.unused_since) {
      link.unused_since = now;
    }
  }
}

void LinkTable::tick(TimePoint now, const NeedsPeer& needs) {
  std::vector<PeerId> unused;
  for (auto& [peer, link] : links_) {
    const PeerId& of = peer;  // a structured binding cannot be captured by every compiler here
    std::erase_if(link.leftovers, [&](const Leftover& leftover) {
      if (leftover.close_at > now) return false;
      actions_.push_back(CloseConnection{of, leftover.connection, LinkEnd::kDuplicate});
      return true;
    });
    if (!link.unused_since || *link.unused_since + config_.grace > now) continue;
    if (needed(peer, link, needs)) {
      link.unused_since.reset();  // needed again: not idle any more
    } else {
      unused.push_back(peer);
    }
  }
  for (const PeerId& peer : unused) drop(peer, LinkEnd::kUnused);
}

std::optional<TimePoint> LinkTable::next_deadline() const {
  std::optional<TimePoint> next;
  auto consider = [&](TimePoint at) {
    if (!next || at < *next) next = at;
  };
  for (const auto& [peer, link] : links_) {
    for (const Leftover& leftover : link.leftovers) consider(leftover.close_at);
    if (link.unused_since) consider(*link.unused_since + config_.grace);
  }
  return next;
}

std::optional<LinkTable::Batch> LinkTable::take_batch(const PeerId& peer) {
  auto it = links_.find(peer);
  if (it == links_.end() || !it->second.primary || it->second.queue.empty()) return std::nullopt;
  Link& link = it->second;
  Batch batch{*link.primary, {}};
  size_t bytes = 0;
  while (!link.queue.empty() && (batch.frames.empty() || bytes < config_.write_batch_bytes)) {
    bytes += link.queue.front().size();
    link.queued_bytes -= link.queue.front().size();
    batch.frames.push_back(std::move(link.queue.front()));
    link.queue.pop_front();
  }
  return batch;
}

std::optional<LinkTable::Batch> LinkTable::write_failed(const PeerId& peer, Batch unsent) {
  auto it = links_.find(peer);
  if (it == links_.end()) return std::nullopt;
  Link& link = it->second;
  if (!link.primary) return std::nullopt;  // a batch of a link that went: it went with it
  if (link.primary == unsent.connection) {
    drop(peer, LinkEnd::kLost);
    return std::nullopt;
  }
  // The batch was taken before a dial race moved the link: the link carries on over its new
  // connection, and so do these frames, or the peer would miss them and the queue would wait
  // for a writer that stopped.
  const size_t before = link.leftovers.size();
  std::erase_if(link.leftovers,
                [&](const Leftover& leftover) { return leftover.connection == unsent.connection; });
  if (link.leftovers.size() != before) {
    actions_.push_back(CloseConnection{peer, unsent.connection, LinkEnd::kLost});
  }
  if (unsent.frames.empty()) return std::nullopt;
  unsent.connection = *link.primary;
  return unsent;
}

void LinkTable::shut_down() { shut_down_ = true; }

bool LinkTable::drained() const {
  return std::all_of(links_.begin(), links_.end(),
                     [](const auto& entry) { return entry.second.queue.empty(); });
}

void LinkTable::drop_all(bool close_leftovers) {
  for (const auto& [peer, link] : links_) {
    if (link.primary) actions_.push_back(CloseConnection{peer, *link.primary, LinkEnd::kClosing});
    if (close_leftovers) {
      for (const Leftover& leftover : link.leftovers) {
        actions_.push_back(CloseConnection{peer, leftover.connection, LinkEnd::kClosing});
      }
    }
    actions_.push_back(DropLink{peer, LinkEnd::kClosing, false});
  }
  links_.clear();
}

std::vector<LinkAction> LinkTable::take_actions() { return std::exchange(actions_, {}); }

bool LinkTable::has_link(const PeerId& peer) const { return links_.contains(peer); }

std::optional<ConnectionId> LinkTable::sending_on(const PeerId& peer) const {
  auto it = links_.find(peer);
  return it == links_.end() ? std::nullopt : it->second.primary;
}

std::vector<ConnectionId> LinkTable::leftovers(const PeerId& peer) const {
  std::vector<ConnectionId> out;
  if (auto it = links_.find(peer); it != links_.end()) {
    for (const Leftover& leftover : it->second.leftovers) out.push_back(leftover.connection);
  }
  return out;
}

size_t LinkTable::queued_frames(const PeerId& peer) const {
  auto it = links_.find(peer);
  return it == links_.end() ? 0 : it->second.queue.size();
}

}  // namespace vorel::gossip
