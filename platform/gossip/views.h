// The two membership views of one topic at one node: the active view (neighbours, each with a
// connection) and the passive view (peers known to be reachable, kept as replacements). A peer is
// never in both, the node itself in neither, and each view stays within its capacity.
//
// Single-threaded value; every random choice comes from the caller's generator.
#pragma once

#include <cstddef>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "platform/gossip/wire.h"

namespace vorel::gossip {

class Views {
 public:
  Views(PeerId self, size_t active_capacity, size_t passive_capacity);

  const std::vector<PeerInfo>& active() const { return active_; }
  const std::vector<PeerInfo>& passive() const { return passive_; }
  bool is_active(const PeerId& id) const;
  bool is_passive(const PeerId& id) const;
  const PeerInfo* find_active(const PeerId& id) const;
  const PeerInfo* find_passive(const PeerId& id) const;
  bool active_full() const { return active_.size() >= active_capacity_; }

  // Moves `peer` into the active view (out of the passive one). The caller has made room.
  void add_active(const PeerInfo& peer);
  std::optional<PeerInfo> remove_active(const PeerId& id);
  void remove_passive(const PeerId& id);
  // Adds `peer` unless it is the node itself or already known; when full, evicts one of
  // `evict_first` if any is present, else a random entry.
  void add_passive(const PeerInfo& peer, std::span<const PeerId> evict_first, std::mt19937_64& rng);

  // A uniformly random member, other than `except`; nullopt when there is none.
  std::optional<PeerInfo> random_active(std::mt19937_64& rng,
                                        const std::optional<PeerId>& except = std::nullopt) const;
  // Up to `n` distinct random members of a view.
  static std::vector<PeerInfo> sample(const std::vector<PeerInfo>& view, size_t n,
                                      std::mt19937_64& rng);

 private:
  PeerId self_;
  size_t active_capacity_;
  size_t passive_capacity_;
  std::vector<PeerInfo> active_;
  std::vector<PeerInfo> passive_;
};

}  // namespace vorel::gossip
