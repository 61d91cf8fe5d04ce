/*
 * Sorts a topic's neighbours into eager and lazy peers, tracks announced payloads until they
 * arrive or run out of announcers, and batches outgoing announcements per peer. An announced id
 * lives in missing_ and has exactly one entry in timers_ under the same deadline; the two must
 * change together. A caller asks next_due for an id, then pop_announcer for whom to pull from,
 * until forget ends it.
 */
#include "platform/gossip/broadcast_tree.h"

#include <algorithm>

namespace vorel::gossip {
namespace {

bool erase_id(std::vector<PeerId>& ids, const PeerId& id) {
  auto it = std::find(ids.begin(), ids.end(), id);
  if (it == ids.end()) return false;
  ids.erase(it);
  return true;
}

bool holds(const std::vector<PeerId>& ids, const PeerId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

void BroadcastTree::add_neighbor(const PeerId& peer) {
  // A known peer keeps its current set: adding a lazy one again does not make it eager.
  if (holds(eager_, peer) || holds(lazy_, peer)) return;
  eager_.push_back(peer);
}

void BroadcastTree::remove_neighbor(const PeerId& peer) {
  erase_id(eager_, peer);
  erase_id(lazy_, peer);
  ihaves_.erase(peer);
  // An id left without announcers keeps its timer, which then drops it.
  for (auto& [id, missing] : missing_) {
    std::erase_if(missing.announcers, [&](const Announcer& a) { return a.peer == peer; });
  }
}

void BroadcastTree::make_eager(const PeerId& peer) {
  // Moving only on a successful erase keeps a peer in at most one set and never adds a stranger.
  if (erase_id(lazy_, peer)) eager_.push_back(peer);
}

void BroadcastTree::make_lazy(const PeerId& peer) {
  if (erase_id(eager_, peer)) lazy_.push_back(peer);
}

void BroadcastTree::set_timer(const MessageId& id, Missing& missing, TimePoint deadline) {
  // The old deadline is part of the set's key, so this erase must come before the field is
  // overwritten.
  timers_.erase({missing.deadline, id});
  missing.deadline = deadline;
  timers_.insert({deadline, id});
}

void BroadcastTree::announce(const MessageId& id, const PeerId& from, uint16_t round,
                             TimePoint deadline) {
  auto it = missing_.find(id);
  if (it == missing_.end()) {
    // At the cap new ids are ignored, while ids already tracked can still gain announcers.
    if (missing_.size() >= kMaxMissingIds) return;
    it = missing_.emplace(id, Missing{{}, deadline}).first;
    timers_.insert({deadline, id});
  }
  auto& announcers = it->second.announcers;
  if (announcers.size() >= kMaxAnnouncers) return;
  if (std::any_of(announcers.begin(), announcers.end(),
                  [&](const Announcer& a) { return a.peer == from; })) {
    return;
  }
  announcers.push_back({from, round});
}

void BroadcastTree::forget(const MessageId& id) {
  auto it = missing_.find(id);
  if (it == missing_.end()) return;
  timers_.erase({it->second.deadline, id});
  missing_.erase(it);
}

std::optional<MessageId> BroadcastTree::next_due(TimePoint now) const {
  // The set sorts by deadline, so its first entry is the earliest; one equal to `now` is due. The
  // entry stays, so the same id returns until it is re-armed or forgotten.
  if (timers_.empty() || timers_.begin()->first > now) return std::nullopt;
  return timers_.begin()->second;
}

std::optional<BroadcastTree::Announcer> BroadcastTree::pop_announcer(const MessageId& id,
                                                                     TimePoint retry) {
  auto it = missing_.find(id);
  if (it == missing_.end()) return std::nullopt;
  // Announcers are used up oldest first, one per call: with two, the first two calls return them
  // and the third forgets the id.
  if (it->second.announcers.empty()) {
    forget(id);
    return std::nullopt;
  }
  Announcer first = it->second.announcers.front();
  it->second.announcers.erase(it->second.announcers.begin());
  set_timer(id, it->second, retry);
  return first;
}

std::optional<BroadcastTree::TimePoint> BroadcastTree::next_timer() const {
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first;
}

std::optional<std::vector<IHaveEntry>> BroadcastTree::queue_ihave(const PeerId& to,
                                                                  const IHaveEntry& entry) {
  auto& queue = ihaves_[to];
  queue.push_back(entry);
  if (queue.size() < kMaxIHaveEntries) return std::nullopt;
  std::vector<IHaveEntry> full = std::move(queue);
  // Removing the emptied queue keeps take_ihaves from returning an empty batch for this peer.
  ihaves_.erase(to);
  return full;
}

std::vector<std::pair<PeerId, std::vector<IHaveEntry>>> BroadcastTree::take_ihaves() {
  std::vector<std::pair<PeerId, std::vector<IHaveEntry>>> out;
  for (auto& [peer, entries] : ihaves_) out.emplace_back(peer, std::move(entries));
  ihaves_.clear();
  return out;
}

size_t BroadcastTree::missing_announcers() const {
  size_t n = 0;
  for (const auto& [id, missing] : missing_) n += missing.announcers.size();
  return n;
}

size_t BroadcastTree::queued_ihaves() const {
  // Summed on demand, so no running total has to follow every change to the queues.
  size_t n = 0;
  for (const auto& [peer, entries] : ihaves_) n += entries.size();
  return n;
}

}  // namespace vorel::gossip
