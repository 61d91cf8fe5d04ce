// One topic's overlay at one node, as a state machine without I/O: membership keeps a small
// symmetric active view of neighbours (each with a connection) and a larger passive view of
// backups; broadcast pushes payloads along a tree embedded in the active view (eager peers) and
// announces them to the other neighbours (lazy peers), who pull what the tree failed to bring.
//
// The driver feeds it what happened (frames, lost peers, time) and carries out what it asks for
// (send a frame, dialling the peer first if no connection exists; release a peer it no longer
// needs) and hands its events to the subscribers. Each input may produce outputs; the driver
// takes them with `take_outputs` after every input, and calls `tick` at `next_deadline`.
//
// Deterministic for a given seed and sequence of inputs, so that many nodes can run in one
// process on a simulated clock and network. Single-threaded object.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "platform/base/error.h"
#include "platform/gossip/wire.h"

namespace vorel::gossip {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

struct TopicConfig {
  size_t active_size = 5;
  size_t passive_size = 30;
  uint8_t active_walk = 6;   // FORWARD_JOIN's and SHUFFLE's first ttl
  uint8_t passive_walk = 3;  // the ttl at which a forwarded joiner enters the passive view
  size_t shuffle_active = 3;
  size_t shuffle_passive = 4;
  Duration shuffle_period = std::chrono::seconds(60);  // each one jittered by +-20 %
  Duration neighbor_timeout = std::chrono::seconds(5);  // NEIGHBOR unanswered: next candidate
  Duration join_backoff_first = std::chrono::seconds(1);  // doubling while the view is empty
  Duration join_backoff_max = std::chrono::seconds(30);
  Duration graft_timeout = std::chrono::milliseconds(500);  // IHAVE unanswered by GOSSIP
  Duration graft_retry = std::chrono::milliseconds(250);    // GRAFT unanswered
  Duration ihave_delay = std::chrono::milliseconds(50);     // batching of announcements
  Duration payload_cache_ttl = std::chrono::seconds(30);
  size_t payload_cache_size = 4096;
  Duration id_cache_ttl = std::chrono::minutes(5);
  size_t id_cache_size = 65536;
};

// Send `message` to `to`, dialling it first when there is no connection. A dial or a send that
// fails comes back as `peer_lost`.
struct SendFrame {
  PeerInfo to;
  Message message;
};
// The topic no longer needs a connection to `peer` (other topics may).
struct ReleasePeer {
  PeerId peer{};
};
struct NeighborUp {
  PeerId peer{};
};
struct NeighborDown {
  PeerId peer{};
};
// A message from another node, delivered once; `from` is the neighbour that brought it.
struct Received {
  PeerId from{};
  PeerId originator{};
  std::vector<uint8_t> payload;
};
using Output = std::variant<SendFrame, ReleasePeer, NeighborUp, NeighborDown, Received>;

// How much the topic holds, for metrics and for checking that peers cannot grow it unbounded.
struct TopicStats {
  size_t received_ids = 0;
  size_t cached_payloads = 0;
  size_t missing_ids = 0;  // announced by a lazy peer, not yet received
  size_t missing_announcers = 0;
  size_t queued_ihaves = 0;
};

class TopicState {
 public:
  TopicState(TopicId topic, PeerInfo self, TopicConfig config, uint64_t seed);
  ~TopicState();
  TopicState(const TopicState&) = delete;
  TopicState& operator=(const TopicState&) = delete;

  // Joins through the bootstrap peers, retrying with backoff while the active view is empty.
  // With none it waits for others to join it.
  void join(std::span<const PeerInfo> bootstrap, TimePoint now);
  // A frame of this topic from `from`, over the connection the driver has to it.
  void handle(const PeerId& from, const Message& message, TimePoint now);
  // The connection to `peer` closed, failed, could not be made, or was dropped as too slow.
  void peer_lost(const PeerId& peer, TimePoint now);
  // Runs everything due by `now`.
  void tick(TimePoint now);
  // Errors (kInvalidArgument): a payload over kMaxPayload; the topic was left.
  [[nodiscard]] Status broadcast(std::vector<uint8_t> payload, TimePoint now);
  // Says goodbye to the active view (DISCONNECT alive false) and releases every peer. Terminal.
  void leave(TimePoint now);

  // When `tick` must run next; nullopt when nothing is scheduled.
  std::optional<TimePoint> next_deadline() const;
  std::vector<Output> take_outputs();

  // Whether the topic still talks to `peer` (a neighbour, or a join or neighbour request in
  // flight): the driver keeps the connection while any topic does.
  bool needs_peer(const PeerId& peer) const;

  const TopicId& topic() const;
  std::vector<PeerId> active_view() const;
  std::vector<PeerId> passive_view() const;
  std::vector<PeerId> eager_peers() const;
  std::vector<PeerId> lazy_peers() const;
  TopicStats stats() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vorel::gossip
