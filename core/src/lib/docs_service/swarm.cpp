// A document's gossip swarm: entries travel to it as they are written here and come from it as
// they are written elsewhere, and its neighbours coming up start sync runs.
#include "core/src/lib/docs_service/engine_state.h"
#include "platform/base/log.h"
#include "platform/crypto/blake3_hash.h"

namespace vorel::docs_service {

using docs::NamespaceId;
using docs::SignedEntry;
using runtime::Task;
using StatePtr = std::shared_ptr<DocsEngine::State>;
using WeakState = std::weak_ptr<DocsEngine::State>;

namespace {

// A swarm message: kind 1 (an entry was written), the signed entry, and flags (bit 0: the
// sender holds the content).
constexpr uint8_t kPutKind = 1;
constexpr uint8_t kHoldsContent = 1;

docs::Bytes put_message(const SignedEntry& entry) {
  docs::Bytes out{kPutKind};
  docs::encode_entry(entry, out);
  out.push_back(kHoldsContent);
  return out;
}

Result<SignedEntry> read_put(std::span<const uint8_t> message) {
  if (message.empty() || message[0] != kPutKind) {
    return fail(Error::protocol("docs swarm: unknown message"));
  }
  auto rest = message.subspan(1);
  auto entry = docs::decode_entry(rest);
  if (!entry) return fail(entry.error());
  if (rest.size() != 1) return fail(Error::protocol("docs swarm: malformed message"));
  return entry;
}

// Stores an entry that came over the swarm; its events are published once the store is let go,
// then its content is fetched when wanted.
void on_swarm_entry(const StatePtr& state, const SignedEntry& entry, const net::EndpointId& from) {
  auto wanted = state->write_and_publish(
      [&](docs::DocStore& store, EventBatch& events) -> std::optional<ContentToFetch> {
        auto outcome = store.insert(entry, docs::Origin::kRemote);
        if (!outcome) {
          log::warn("docs: storing a swarm entry: " + outcome.error().display());
        } else if (outcome->status == docs::InsertStatus::kInserted) {
          return state->on_remote_insert(store, entry, from, events);
        } else if (outcome->status == docs::InsertStatus::kRefused) {
          log::debug("docs: swarm entry with bad signatures refused");
        }
        return std::nullopt;
      });
  if (wanted) state->fetch(*wanted, nullptr);
}

void on_swarm_event(const StatePtr& state, const NamespaceId& ns, gossip_service::GossipEvent event) {
  using Kind = gossip_service::GossipEvent::Kind;
  switch (event.kind) {
    case Kind::kReceived: {
      auto entry = read_put(event.content);
      if (!entry || entry->entry.namespace_id != ns) {
        log::debug("docs: swarm message refused: " +
                   (entry ? std::string("entry of another document") : entry.error().display()));
        return;
      }
      on_swarm_entry(state, *entry, event.delivered_from);
      return;
    }
    case Kind::kNeighborUp: {
      uint64_t mark = 0;
      {
        std::lock_guard lock(state->mutex);
        state->live[ns].neighbors.insert(event.peer);
        mark = state->runs.claims_so_far(ns, event.peer);
      }
      state->emit(ns, doc_event::NeighborUp{event.peer});
      state->sync_with_neighbor(ns, event.peer, mark);
      return;
    }
    case Kind::kNeighborDown: {
      {
        std::lock_guard lock(state->mutex);
        if (auto it = state->live.find(ns); it != state->live.end()) {
          it->second.neighbors.erase(event.peer);
        }
      }
      state->emit(ns, doc_event::NeighborDown{event.peer});
      return;
    }
    case Kind::kLagged:
      // Entries lost to a full queue come back with the next reconciliation.
      log::debug("docs: swarm events of " + net::short_id(ns) + " were dropped");
      return;
  }
}

Task<void> read_swarm(WeakState weak, NamespaceId ns,
                      std::shared_ptr<gossip_service::Subscription> subscription) {
  for (;;) {
    auto event = co_await subscription->events().pop();
    if (!event) co_return;
    auto state = weak.lock();
    if (!state) co_return;
    on_swarm_event(state, ns, std::move(*event));
  }
}

}  // namespace

gossip::TopicId doc_topic(const NamespaceId& ns) {
  constexpr std::string_view kSeparator = "mesh-docs/topic/1";
  std::vector<uint8_t> input(kSeparator.begin(), kSeparator.end());
  input.insert(input.end(), ns.begin(), ns.end());
  return crypto::blake3(input);
}

Status DocsEngine::State::join_swarm(const NamespaceId& ns,
                                     const std::vector<net::EndpointId>& peers) {
  auto subscription = gossip->subscribe(doc_topic(ns), peers);
  if (!subscription) return fail(subscription.error());
  bool first = false;
  std::shared_ptr<gossip_service::Subscription> replaced;  // dropped outside the lock
  {
    std::lock_guard lock(mutex);
    if (closed) return fail(Error::closed("node is closed"));
    auto& swarm = live[ns].swarm;
    first = swarm.empty();
    // Only the latest extra join is kept: the topic stays joined through the first, and the
    // peers an earlier join brought are in the swarm already.
    if (swarm.size() > 1) {
      replaced = std::exchange(swarm.back(), *subscription);
    } else {
      swarm.push_back(*subscription);
    }
  }
  replaced.reset();
  if (first) spawn_for(ns, read_swarm(weak_from_this(), ns, std::move(*subscription)));
  return Status{};
}

void DocsEngine::State::ensure_swarm(const NamespaceId& ns,
                                     const std::vector<net::EndpointId>& peers) {
  {
    std::lock_guard lock(mutex);
    auto it = live.find(ns);
    if (it != live.end() && !it->second.swarm.empty()) return;
  }
  if (auto joined = join_swarm(ns, peers); !joined) {
    log::debug("docs: joining the swarm of " + net::short_id(ns) + ": " + joined.error().display());
  }
}

void DocsEngine::State::broadcast(const SignedEntry& entry) {
  std::shared_ptr<gossip_service::Subscription> subscription;
  {
    std::lock_guard lock(mutex);
    auto it = live.find(entry.entry.namespace_id);
    if (it == live.end() || it->second.swarm.empty()) return;
    subscription = it->second.swarm.front();
  }
  if (auto sent = subscription->broadcast(put_message(entry)); !sent) {
    log::debug("docs: broadcasting an entry: " + sent.error().display());
  }
}

}  // namespace vorel::docs_service
