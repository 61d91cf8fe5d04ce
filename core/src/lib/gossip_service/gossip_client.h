// What a gossip client offers over a node's gossip instance: joining a topic's swarm, and per
// subscription broadcasting to it and taking its events one at a time.
//
// Copies share the node (CoreGossipClient) or the subscription (CoreGossipTopic); the
// subscription is left when the last copy of its topic handle goes.
// Thread safety: any thread; concurrent `recv` calls on one topic take turns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/src/lib/router/service_host.h"
#include "platform/base/error.h"
#include "platform/net/identity.h"
#include "platform/runtime/task.h"

namespace vorel::gossip_service {

class CoreGossip;

struct GossipEvent {
  enum class Kind { kReceived, kNeighborUp, kNeighborDown, kLagged };
  Kind kind = Kind::kReceived;
  std::vector<uint8_t> content;  // kReceived: the message
  net::EndpointId peer{};        // kNeighborUp, kNeighborDown; kReceived: who wrote it
  net::EndpointId delivered_from{};  // kReceived: the neighbour that passed it on
};

class CoreGossipTopic {
 public:
  struct Shared;
  explicit CoreGossipTopic(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // Sends one message to the swarm. Errors: a message over 1 MiB (kInvalidArgument); the
  // gossip instance closed (kClosed).
  runtime::Task<Status> broadcast(std::vector<uint8_t> content) const;
  // The next event; nullopt once the topic's event stream has ended (the instance closed).
  // Cancellation: total.
  runtime::Task<std::optional<Result<GossipEvent>>> recv() const;

 private:
  std::shared_ptr<Shared> shared_;
};

class CoreGossipClient {
 public:
  // Over the gossip instance that `host`, the node, serves.
  CoreGossipClient(std::shared_ptr<const router::ServiceHost> host,
                   std::shared_ptr<CoreGossip> gossip)
      : host_(std::move(host)), gossip_(std::move(gossip)) {}

  // Joins `topic` through `bootstrap` (endpoint id texts; duplicates count once) and waits until
  // the topic has a neighbour; the events taken while waiting are not returned by `recv`.
  // Errors: "topic_bytes must be exactly 32 bytes"; the endpoint id parser's message; the
  // instance closed. Cancellation: total (the subscription is dropped).
  runtime::Task<Result<CoreGossipTopic>> subscribe(std::vector<uint8_t> topic,
                                                   std::vector<std::string> bootstrap) const;

 private:
  std::shared_ptr<const router::ServiceHost> host_;
  std::shared_ptr<CoreGossip> gossip_;
};

}  // namespace vorel::gossip_service
