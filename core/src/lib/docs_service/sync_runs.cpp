// The sync runs this node starts: with the peers named to start_sync and with neighbours as
// they come up (or, for the node with the larger id, after the fall-back delay), each only when
// the run table lets it go on.
#include "core/src/lib/docs_service/engine_state.h"
#include "core/src/lib/docs_service/sync_channel.h"
#include "platform/base/log.h"
#include "platform/docs/sync_frames.h"
#include "platform/runtime/time.h"

namespace vorel::docs_service {

using docs::NamespaceId;
using runtime::Task;
using StatePtr = std::shared_ptr<DocsEngine::State>;
using WeakState = std::weak_ptr<DocsEngine::State>;

namespace {

// Reaching a peer for a run: a dial that takes longer is given up (the next neighbour event
// or start_sync tries again).
constexpr std::chrono::seconds kConnectTimeout{10};

Task<Status> run_initiator(StatePtr state, NamespaceId ns, net::EndpointId peer) {
  std::vector<uint8_t> alpn(docs::kDocsAlpn.begin(), docs::kDocsAlpn.end());
  std::string peer_id = net::to_hex(peer);
  auto connection = co_await runtime::within(
      kConnectTimeout, state->endpoint.connect(peer_id, alpn), "peer not reached in time");
  if (!connection) co_return fail(connection.error());
  auto pair = co_await runtime::within(kConnectTimeout, connection->open_bi(),
                                       "no stream to the peer in time");
  if (!pair) co_return fail(pair.error());
  SyncChannel channel(std::move(*pair), kSyncIdleTimeout);
  docs::SyncFrame open;
  open.type = docs::SyncFrameType::kOpen;
  open.code = docs::kSyncVersion;
  open.namespace_id = ns;
  if (auto sent = co_await channel.send(open); !sent) co_return sent;
  auto answer = co_await channel.receive();
  if (!answer) co_return fail(answer.error());
  if (answer->type == docs::SyncFrameType::kAbort) {
    co_return fail(Error::protocol("the peer refused the run: " + answer->reason));
  }
  if (answer->type != docs::SyncFrameType::kOpenOk) {
    co_await channel.abort(docs::kAbortFailed, "expected open ok");
    co_return fail(Error::protocol("the peer did not accept the run"));
  }

  co_return co_await run_reconciliation(state, channel, ns, peer, true);
}

Task<void> initiate(WeakState weak, NamespaceId ns, net::EndpointId peer) {
  auto state = weak.lock();
  if (!state || !state->claim_run(ns, peer, RunSide::kInitiator)) co_return;
  RunClaim claim{state, ns, peer, RunSide::kInitiator};
  auto done = co_await run_initiator(state, ns, peer);
  if (!done) {
    log::debug("docs: sync of " + net::short_id(ns) + " with " + net::short_id(peer) +
               " failed: " + done.error().display(),
               {.peer = net::to_hex(peer)});
  }
}

// The node with the larger id waits for the other to start the run, and starts it itself when
// none came.
Task<void> fallback_run(WeakState weak, NamespaceId ns, net::EndpointId peer, uint64_t mark) {
  co_await runtime::sleep_for(kSyncFallbackDelay);
  auto state = weak.lock();
  if (!state) co_return;
  {
    std::lock_guard lock(state->mutex);
    auto it = state->live.find(ns);
    if (it == state->live.end() || !it->second.neighbors.contains(peer)) co_return;
    if (!state->runs.fallback_due(ns, peer, mark)) co_return;
  }
  state->start_run(ns, peer);
}

}  // namespace

bool DocsEngine::State::claim_run(const NamespaceId& ns, const net::EndpointId& peer,
                                  RunSide side) {
  std::lock_guard lock(mutex);
  if (closed) return false;
  return runs.claim(ns, peer, side);
}

void DocsEngine::State::release_run(const NamespaceId& ns, const net::EndpointId& peer,
                                    RunSide side) {
  std::lock_guard lock(mutex);
  runs.release(ns, peer, side);
}

void DocsEngine::State::start_run(const NamespaceId& ns, const net::EndpointId& peer) {
  spawn_for(ns, initiate(weak_from_this(), ns, peer));
}

void DocsEngine::State::sync_with_neighbor(const NamespaceId& ns, const net::EndpointId& peer,
                                           uint64_t mark) {
  bool starts_first = false;
  {
    std::lock_guard lock(mutex);
    starts_first = runs.starts_first(peer);
  }
  if (starts_first) {
    start_run(ns, peer);
  } else {
    spawn_for(ns, fallback_run(weak_from_this(), ns, peer, mark));
  }
}

}  // namespace vorel::docs_service
