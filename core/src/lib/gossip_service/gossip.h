// A node's gossip instance: every topic the node takes part in, each run by its overlay state
// machine, over one connection per neighbouring node that all topics share.
//
// Each side of a connection sends its frames on one unidirectional stream of its own. A frame
// queue per peer is bounded (kMaxQueuedFrames, kMaxQueuedBytes): a peer that does not keep up
// is dropped as a slow node, so no reader ever holds up the swarm. When two nodes dial each
// other at once, both keep sending on the connection opened by the smaller endpoint id and
// close the other once it has been read for kLinkGrace. Connections carry a keep-alive, so a
// node that vanished shows up as a closed connection. A connection no topic needs is closed
// after kLinkGrace. Frames that break the format close the connection with kProtocolCode;
// frames for a topic this node has not joined are answered with a goodbye for that topic.
// The link rules are gossip::LinkTable's (platform/gossip/link_table.h); this driver dials,
// reads, writes and closes as the table decides.
//
// Thread safety: any thread; one lock guards the topics and peers, and no I/O waits under it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/src/lib/gossip_service/event_queue.h"
#include "core/src/lib/router/net_client.h"
#include "core/src/lib/router/protocol_router.h"
#include "platform/gossip/wire.h"
#include "platform/net/identity.h"
#include "platform/runtime/task.h"

namespace vorel::gossip_service {

inline constexpr std::string_view kGossipAlpn = "mesh-gossip/1";
inline constexpr size_t kMaxQueuedFrames = 1024;
inline constexpr size_t kMaxQueuedBytes = 8 * 1024 * 1024;
inline constexpr std::chrono::seconds kLinkGrace{10};
inline constexpr std::chrono::seconds kKeepAlive{5};
inline constexpr uint64_t kDuplicateCode = 1;
inline constexpr uint64_t kProtocolCode = 2;
inline constexpr uint64_t kSlowPeerCode = 3;

class CoreGossip;

// One subscriber's share of a topic; the topic is left when its last subscription goes.
class Subscription {
 public:
  Subscription(std::weak_ptr<CoreGossip> owner, gossip::TopicId topic, uint64_t id,
               std::shared_ptr<EventQueue> events, std::vector<net::EndpointId> neighbors)
      : owner_(std::move(owner)),
        topic_(topic),
        id_(id),
        events_(std::move(events)),
        neighbors_(std::move(neighbors)) {}
  ~Subscription();
  Subscription(const Subscription&) = delete;

  const gossip::TopicId& topic() const { return topic_; }
  EventQueue& events() const { return *events_; }
  // The topic's neighbours when the subscription was made.
  const std::vector<net::EndpointId>& initial_neighbors() const { return neighbors_; }
  // Errors: a message over the size limit; the instance closed.
  Status broadcast(std::vector<uint8_t> content) const;

 private:
  std::weak_ptr<CoreGossip> owner_;
  gossip::TopicId topic_;
  uint64_t id_;
  std::shared_ptr<EventQueue> events_;
  std::vector<net::EndpointId> neighbors_;
};

class CoreGossip : public std::enable_shared_from_this<CoreGossip> {
 public:
  // Starts the instance on `endpoint`, which must accept kGossipAlpn.
  static std::shared_ptr<CoreGossip> spawn(router::CoreEndpoint endpoint);
  ~CoreGossip();

  // Takes the node's incoming gossip connections.
  std::shared_ptr<router::ProtocolHandler> protocol();

  // Joins `topic` through `bootstrap` (dialled by what the endpoint's address lookup knows).
  // Errors: kClosed once the instance is closed.
  Result<std::shared_ptr<Subscription>> subscribe(const gossip::TopicId& topic,
                                                  const std::vector<net::EndpointId>& bootstrap);

  // Leaves every topic (peers are told), ends every subscriber's events, and closes the
  // connections once the goodbyes went out or a short wait passed. Idempotent.
  runtime::Task<void> close();

  struct State;

 private:
  friend class Subscription;
  explicit CoreGossip(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace vorel::gossip_service
