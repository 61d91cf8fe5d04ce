// The links of a node's gossip instance to its neighbouring nodes, as rules without I/O: one link
// per peer that every topic shares, the bounded frame queue it sends from, and when its
// connections are opened, kept, and closed.
//
//   dial race   both nodes dial each other at once: both keep sending on the connection opened
//               by the smaller endpoint id (the newer one when one node opened both) and read
//               the other until it closes after `grace`; past `max_extra_connections` such
//               leftovers the oldest closes at once, so a node that keeps dialling gains nothing.
//               A write failing on a leftover ends only that connection: its frames go out on
//               the one the link sends on now.
//   slow peer   a frame that would take the queue past `max_queued_frames` or
//               `max_queued_bytes` drops the whole link, so no reader holds up the swarm; the
//               topics hear the peer is lost.
//   idle link   once a topic lets a peer go, a link no topic needs and with nothing queued is
//               closed after `grace`, unless a topic speaks to or needs the peer again first;
//               then it is busy again, and its grace starts over when it is next let go. A link
//               a peer opened to this node starts out idle, until a topic speaks to it.
//   lost link   the connection frames go out on closing or failing a write, or a dial failing
//               before any connection came up, drops the link; the topics hear the peer is lost.
//
// The driver names each connection it hands in with a ConnectionId of its choosing, feeds in
// what happened (frames to send, connections up and gone, writes and dials that failed, time)
// and carries out the actions it takes with `take_actions` after every input: dial, read, write,
// close, and forget a link. It calls `tick` at `next_deadline`. Deterministic; single-threaded
// object.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "platform/gossip/topic.h"
#include "platform/gossip/wire.h"

namespace vorel::gossip {

// Names one connection; the driver keeps them unique among the connections it has handed in.
using ConnectionId = uint64_t;

// Bounds and periods; the driver picks them (no defaults, so no second copy of its numbers).
struct LinkConfig {
  size_t max_queued_frames;
  size_t max_queued_bytes;
  Duration grace;                // a leftover of a dial race, or an idle link, lives this long
  size_t max_extra_connections;  // leftovers kept beyond the connection frames go out on
  size_t write_batch_bytes;      // what the writer takes at once (at least one frame)
};

// Why a connection closes or a link goes; the driver turns it into a close code and text.
enum class LinkEnd {
  kDuplicate,  // the loser of a dial race, after its grace or past the leftover bound
  kSlowPeer,   // the frame queue reached its bound
  kUnused,     // no topic needed the link for its grace, or a dial came back after the need
  kLost,       // the connection frames go out on closed, or the dial failed
  kClosing,    // the instance is closing
};

// Dial `peer`: frames wait for it and the link has no connection. Answer with `dialled` or
// `dial_failed`.
struct DialPeer {
  PeerInfo peer;
};
// Read frames from `connection` until it closes, then say `connection_gone`.
struct ReadConnection {
  PeerId peer{};
  ConnectionId connection = 0;
};
// Frames for `peer` may go out now (frames were queued, or a new connection carries them): the
// writer takes them with `take_batch`.
struct WriteFrames {
  PeerId peer{};
};
struct CloseConnection {
  PeerId peer{};
  ConnectionId connection = 0;
  LinkEnd why = LinkEnd::kLost;
};
// The link is gone (its connections had their CloseConnection): stop its tasks. When
// `peer_lost`, every topic must hear `peer_lost` for it.
struct DropLink {
  PeerId peer{};
  LinkEnd why = LinkEnd::kLost;
  bool peer_lost = false;
};
using LinkAction = std::variant<DialPeer, ReadConnection, WriteFrames, CloseConnection, DropLink>;

class LinkTable {
 public:
  // Whether some topic still talks to the peer (TopicState::needs_peer over every topic).
  using NeedsPeer = std::function<bool(const PeerId&)>;

  struct Batch {
    ConnectionId connection = 0;
    std::vector<std::vector<uint8_t>> frames;
  };

  LinkTable(PeerId self, LinkConfig config);

  // Queues one encoded frame for `to`, opening a link (and dialling) when there is none. Frames
  // to this node itself, or after `shut_down`, are dropped.
  void send(const PeerInfo& to, std::vector<uint8_t> frame);
  // A connection the peer opened to this node came up.
  void accepted(const PeerId& peer, ConnectionId connection, TimePoint now);
  // This node's dial came up. Closed as unused when the link went meanwhile.
  void dialled(const PeerId& peer, ConnectionId connection, TimePoint now);
  // This node's dial failed: drops the link (true) unless a connection came up meanwhile or the
  // link is gone already.
  bool dial_failed(const PeerId& peer);
  // A connection ended on its own (its reader or writer saw it close or fail).
  void connection_gone(const PeerId& peer, ConnectionId connection);
  // A topic let a peer go, or was left: `settle` looks at every link again.
  void peers_released() { recheck_ = true; }
  // After `peers_released` or a new inbound link, links nobody needs start their grace; at any
  // time, idle links a topic needs again end it. Looks only at idle links unless a peer was let
  // go, so it is cheap when nothing changed.
  void settle(TimePoint now, const NeedsPeer& needs);
  // Closes the leftovers and the idle links whose grace ended by `now`.
  void tick(TimePoint now, const NeedsPeer& needs);
  std::optional<TimePoint> next_deadline() const;

  // The frames the writer sends next, on the link's connection; nullopt while it has none or
  // nothing is queued.
  std::optional<Batch> take_batch(const PeerId& peer);
  // The writer could not send `unsent` (the frames of a batch from the first that failed on) on
  // `unsent.connection`. When frames still go out on that connection the link is lost. Otherwise
  // a dial race moved the link meanwhile: only that connection ends, and the writer carries on
  // with the frames returned, addressed to the connection frames go out on now, before anything
  // queued after them. nullopt when there is nothing to carry on with.
  std::optional<Batch> write_failed(const PeerId& peer, Batch unsent);

  // From now on no frame is queued, connections the peers open close as kClosing, and dials
  // that come back close as kUnused; what is queued stays, so goodbyes can still leave.
  void shut_down();
  // Whether every queue is empty.
  bool drained() const;
  // Drops every link as kClosing, the topics told nothing. The connections frames go out on
  // close, and the leftovers too when `close_leftovers`.
  void drop_all(bool close_leftovers);

  std::vector<LinkAction> take_actions();

  // Observers, for tests and diagnostics.
  bool has_link(const PeerId& peer) const;
  // The connection frames go out on, once one came up.
  std::optional<ConnectionId> sending_on(const PeerId& peer) const;
  // Connections only read until they close.
  std::vector<ConnectionId> leftovers(const PeerId& peer) const;
  size_t queued_frames(const PeerId& peer) const;

 private:
  struct Leftover {
    ConnectionId connection;
    TimePoint close_at;
  };
  struct Link {
    std::optional<ConnectionId> primary;
    PeerId primary_opener{};
    std::vector<Leftover> leftovers;
    std::deque<std::vector<uint8_t>> queue;
    size_t queued_bytes = 0;
    std::optional<TimePoint> unused_since;
  };

  void adopt(const PeerId& peer, ConnectionId connection, const PeerId& opener, TimePoint now);
  void drop(const PeerId& peer, LinkEnd why);
  bool needed(const PeerId& peer, const Link& link, const NeedsPeer& needs) const;

  const PeerId self_;
  const LinkConfig config_;
  bool shut_down_ = false;
  bool recheck_ = false;
  std::map<PeerId, Link> links_;
  std::vector<LinkAction> actions_;
};

}  // namespace vorel::gossip
