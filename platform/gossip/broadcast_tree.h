// The broadcast tree of one topic at one node: which neighbours get payloads pushed (eager) and
// which only announcements (lazy), the announcements of payloads not yet received with their
// pull timers, and the announcements waiting to be sent in a batch.
//
// Everything a peer can make it hold is capped: announced ids, announcers per id, and queued
// announcements per neighbour (a full queue is handed back to be sent at once).
//
// Single-threaded value.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/gossip/wire.h"

namespace vorel::gossip {

class BroadcastTree {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  static constexpr size_t kMaxMissingIds = 4096;
  static constexpr size_t kMaxAnnouncers = 4;

  struct Announcer {
    PeerId peer{};
    uint16_t round = 0;
  };

  const std::vector<PeerId>& eager() const { return eager_; }
  const std::vector<PeerId>& lazy() const { return lazy_; }

  void add_neighbor(const PeerId& peer);
  // Forgets `peer` in both sets, its announcements and what was queued for it.
  void remove_neighbor(const PeerId& peer);
  // Both only for neighbours.
  void make_eager(const PeerId& peer);
  void make_lazy(const PeerId& peer);

  // `from` has `id`; its pull timer is set to `deadline` unless one runs.
  void announce(const MessageId& id, const PeerId& from, uint16_t round, TimePoint deadline);
  // The payload arrived: no pull for it any more.
  void forget(const MessageId& id);
  // An id whose pull timer is due by `now`.
  std::optional<MessageId> next_due(TimePoint now) const;
  // The next announcer of a due `id` to pull from, its timer re-armed for `retry`; with none
  // left the id is forgotten.
  std::optional<Announcer> pop_announcer(const MessageId& id, TimePoint retry);
  std::optional<TimePoint> next_timer() const;

  // Queues an announcement for `to`; returns a full batch that must be sent now.
  std::optional<std::vector<IHaveEntry>> queue_ihave(const PeerId& to, const IHaveEntry& entry);
  std::vector<std::pair<PeerId, std::vector<IHaveEntry>>> take_ihaves();

  size_t missing_ids() const { return missing_.size(); }
  size_t missing_announcers() const;
  size_t queued_ihaves() const;

 private:
  struct Missing {
    std::vector<Announcer> announcers;
    TimePoint deadline;
  };

  void set_timer(const MessageId& id, Missing& missing, TimePoint deadline);

  std::vector<PeerId> eager_;
  std::vector<PeerId> lazy_;
  // Ordered containers: the ids come from peers, so no hash of them is trusted.
  std::map<MessageId, Missing> missing_;
  std::set<std::pair<TimePoint, MessageId>> timers_;
  std::map<PeerId, std::vector<IHaveEntry>> ihaves_;
};

}  // namespace vorel::gossip
