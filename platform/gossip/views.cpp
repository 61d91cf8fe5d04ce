/*
 * Keeps the active and passive peer lists of one topic as plain vectors searched by id. The
 * mutators keep the lists disjoint, within capacity and free of the node itself: add_active takes
 * a peer out of the passive list, and add_passive refuses one that is active. Moving a peer the
 * other way therefore takes remove_active first and add_passive second. Random choices draw from
 * the generator passed in, so the same seed and calls give the same result.
 */
#include "platform/gossip/views.h"

#include <algorithm>

namespace vorel::gossip {
namespace {

// The predicate holds a reference, so `id` must outlive it. The callers here use it within a
// single search.
auto by_id(const PeerId& id) {
  return [&id](const PeerInfo& peer) { return peer.id == id; };
}

// The pointer goes into the vector and lasts only until that view next changes.
const PeerInfo* find_in(const std::vector<PeerInfo>& view, const PeerId& id) {
  auto it = std::find_if(view.begin(), view.end(), by_id(id));
  return it == view.end() ? nullptr : &*it;
}

bool erase_from(std::vector<PeerInfo>& view, const PeerId& id) {
  auto it = std::find_if(view.begin(), view.end(), by_id(id));
  if (it == view.end()) return false;
  view.erase(it);
  return true;
}

}  // namespace

Views::Views(PeerId self, size_t active_capacity, size_t passive_capacity)
    : self_(self), active_capacity_(active_capacity), passive_capacity_(passive_capacity) {}

bool Views::is_active(const PeerId& id) const { return find_in(active_, id) != nullptr; }
bool Views::is_passive(const PeerId& id) const { return find_in(passive_, id) != nullptr; }
const PeerInfo* Views::find_active(const PeerId& id) const { return find_in(active_, id); }
const PeerInfo* Views::find_passive(const PeerId& id) const { return find_in(passive_, id); }

void Views::add_active(const PeerInfo& peer) {
  // A full view silently ignores the peer, which is why State::accept calls make_room beforehand.
  if (peer.id == self_ || is_active(peer.id) || active_full()) return;
  // `peer` must not refer into the passive view, because this erase would shift or destroy it
  // before the push reads it.
  erase_from(passive_, peer.id);
  active_.push_back(peer);
}

std::optional<PeerInfo> Views::remove_active(const PeerId& id) {
  auto it = std::find_if(active_.begin(), active_.end(), by_id(id));
  if (it == active_.end()) return std::nullopt;
  PeerInfo peer = std::move(*it);
  active_.erase(it);
  return peer;
}

void Views::remove_passive(const PeerId& id) { erase_from(passive_, id); }

void Views::add_passive(const PeerInfo& peer, std::span<const PeerId> evict_first,
                        std::mt19937_64& rng) {
  // Rejecting a zero capacity also means that a full view has at least one entry, so the modulo
  // below never divides by zero.
  if (passive_capacity_ == 0 || peer.id == self_ || is_active(peer.id) || is_passive(peer.id)) {
    return;
  }
  if (passive_.size() >= passive_capacity_) {
    bool evicted = false;
    // One eviction is enough. Ids that earlier calls have already evicted are passed over.
    for (const PeerId& id : evict_first) {
      if (erase_from(passive_, id)) {
        evicted = true;
        break;
      }
    }
    if (!evicted)
      passive_.erase(passive_.begin() + static_cast<ptrdiff_t>(rng() % passive_.size()));
  }
  passive_.push_back(peer);
}

std::optional<PeerInfo> Views::random_active(std::mt19937_64& rng,
                                             const std::optional<PeerId>& except) const {
  std::vector<const PeerInfo*> candidates;
  for (const PeerInfo& peer : active_) {
    if (!except || peer.id != *except) candidates.push_back(&peer);
  }
  if (candidates.empty()) return std::nullopt;
  return *candidates[rng() % candidates.size()];
}

std::vector<PeerInfo> Views::sample(const std::vector<PeerInfo>& view, size_t n,
                                    std::mt19937_64& rng) {
  // Works on a copy, so the view keeps its order and callers may move the results out.
  std::vector<PeerInfo> out = view;
  // A partial Fisher-Yates: the first `n` places end up a uniform sample.
  const size_t take = std::min(n, out.size());
  for (size_t i = 0; i < take; ++i) {
    // Draws from the places not yet fixed: with 5 entries and n = 3, j comes from 0-4, then 1-4,
    // then 2-4.
    const size_t j = i + static_cast<size_t>(rng() % (out.size() - i));
    std::swap(out[i], out[j]);
  }
  out.resize(take);
  return out;
}

}  // namespace vorel::gossip
