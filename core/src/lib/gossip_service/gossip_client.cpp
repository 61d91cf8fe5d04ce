/*
 * Turns raw topic bytes and textual endpoint ids into a joined gossip topic, then serves its
 * events one at a time. `subscribe` checks its input, opens the subscription and takes events from
 * its queue until a neighbour is known; `recv` later pops from that same queue. Both pass what
 * they pop through `track`, so the neighbour set follows the event order.
 */
#include "core/src/lib/gossip_service/gossip_client.h"

#include <algorithm>
#include <set>

#include "core/src/lib/gossip_service/gossip.h"
#include "platform/runtime/async_mutex.h"

namespace vorel::gossip_service {

using runtime::Task;

struct CoreGossipTopic::Shared {
  std::shared_ptr<Subscription> subscription;
  runtime::AsyncMutex turn;           // recv callers take turns
  std::set<net::EndpointId> neighbors;  // as the events taken so far tell; guarded by turn
};

namespace {

// Applies one event to the set; kReceived and kLagged leave it as it is. Up(A), Up(A), Down(A)
// ends empty, because the set holds A once, and a Down for an unknown peer erases nothing.
void track(std::set<net::EndpointId>& neighbors, const GossipEvent& event) {
  if (event.kind == GossipEvent::Kind::kNeighborUp) neighbors.insert(event.peer);
  if (event.kind == GossipEvent::Kind::kNeighborDown) neighbors.erase(event.peer);
}

}  // namespace

Task<Status> CoreGossipTopic::broadcast(std::vector<uint8_t> content) const {
  auto shared = shared_;
  co_return shared->subscription->broadcast(std::move(content));
}

Task<std::optional<Result<GossipEvent>>> CoreGossipTopic::recv() const {
  // This copy keeps the subscription and the mutex alive while the coroutine waits, even if the
  // topic handle goes. Being declared before `turn`, it is destroyed after it, so the unlock still
  // finds its mutex.
  auto shared = shared_;
  // Held across the pop and the update below, so two callers cannot apply their events to
  // `neighbors` in swapped order.
  auto turn = co_await shared->turn.lock();
  auto event = co_await shared->subscription->events().pop();
  if (!event) co_return std::nullopt;
  track(shared->neighbors, *event);
  co_return Result<GossipEvent>(std::move(*event));
}

Task<Result<CoreGossipTopic>> CoreGossipClient::subscribe(
    std::vector<uint8_t> topic, std::vector<std::string> bootstrap) const {
  // Has to come before the copy below, which writes as many bytes as `topic` holds into a
  // fixed-size array.
  if (topic.size() != sizeof(gossip::TopicId)) {
    co_return fail(Error::invalid_argument("topic_bytes must be exactly 32 bytes"));
  }
  gossip::TopicId topic_id;
  std::copy(topic.begin(), topic.end(), topic_id.begin());
  std::set<net::EndpointId> peers;
  for (const auto& text : bootstrap) {
    auto id = net::parse_endpoint_id(text);
    if (!id) co_return fail(id.error());
    peers.insert(*id);
  }
  // Tested after the input checks, so a malformed id is reported as such even on a closed
  // instance.
  if (host_->is_closed()) co_return fail(Error::closed("gossip instance closed"));
  const std::vector<net::EndpointId> bootstrap_set(peers.begin(), peers.end());
  auto subscription = gossip_->subscribe(topic_id, bootstrap_set);
  if (!subscription) co_return fail(subscription.error());

  auto shared = std::make_shared<CoreGossipTopic::Shared>();
  shared->subscription = std::move(*subscription);
  // Neighbours known at once make the loop below end before it starts. No turn is taken here,
  // since no other caller can reach `shared` yet.
  const auto& known = shared->subscription->initial_neighbors();
  shared->neighbors.insert(known.begin(), known.end());
  // The events of the join itself are the caller's wait, not the caller's to read.
  while (shared->neighbors.empty()) {
    auto event = co_await shared->subscription->events().pop();
    if (!event) co_return fail(Error::closed("gossip topic closed"));
    track(shared->neighbors, *event);
  }
  co_return CoreGossipTopic(std::move(shared));
}

}  // namespace vorel::gossip_service
