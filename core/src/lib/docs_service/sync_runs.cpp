// Reconciliation runs: those this node starts, the exchange both sides drive to its end, which
// runs may go on at once, and the events a run raises.
#include <algorithm>

#include "core/src/lib/docs_service/engine_state.h"
#include "core/src/lib/docs_service/sync_channel.h"
#include "platform/base/log.h"
#include "platform/docs/reconcile.h"
#include "platform/docs/sync_frames.h"
#include "platform/runtime/time.h"

namespace vorel::docs_service {

using docs::NamespaceId;
using docs::SignedEntry;
using runtime::Task;
using StatePtr = std::shared_ptr<DocsEngine::State>;
using WeakState = std::weak_ptr<DocsEngine::State>;

namespace {

// Reaching a peer for a run: a dial that takes longer is given up (the next neighbour event
// or start_sync tries again).
constexpr std::chrono::seconds kConnectTimeout{10};

Task<void> announce_pending_ready(WeakState weak, NamespaceId ns,
                                  std::shared_ptr<PendingDownloads> pending) {
  co_await pending->drained();
  if (auto state = weak.lock()) {
    state->emit(ns, {"pending_content_ready", std::nullopt, std::nullopt, std::nullopt,
                     std::nullopt});
  }
}

// Entries a run stored, told to subscribers a slice at a time with room for the slice's events
// in every subscriber's stream: a sync of many entries waits for its readers instead of cutting
// them off (a reader that stopped reading is cut off instead).
constexpr size_t kPublishSlice = 128;

Task<void> publish_arrivals(StatePtr state, NamespaceId ns, net::EndpointId peer,
                            std::vector<SignedEntry> entries,
                            std::shared_ptr<PendingDownloads> pending) {
  for (size_t at = 0; at < entries.size(); at += kPublishSlice) {
    // An entry raises insert_remote and possibly content_ready.
    co_await state->wait_for_room(ns, 2 * kPublishSlice);
    const size_t end = std::min(entries.size(), at + kPublishSlice);
    for (size_t i = at; i < end; ++i) state->on_remote_insert(entries[i], peer, pending);
  }
}

}  // namespace

Task<Status> run_reconciliation(StatePtr state, SyncChannel& channel, NamespaceId ns,
                                net::EndpointId peer, bool initiator) {
  auto pending = std::make_shared<PendingDownloads>();
  auto arrived = std::make_shared<std::vector<SignedEntry>>();
  std::optional<docs::ReconcileSession> session;
  std::optional<docs::Bytes> outgoing;
  auto started = state->store->with([&](docs::DocStore& store) -> Status {
    session.emplace(initiator ? docs::ReconcileSession::initiator(store, ns)
                              : docs::ReconcileSession::responder(store, ns));
    session->on_inserted([arrived](const SignedEntry& entry) { arrived->push_back(entry); });
    if (!initiator) return Status{};
    auto message = session->start();
    if (!message) return fail(message.error());
    outgoing = std::move(*message);
    return Status{};
  });
  if (!started) co_return started;

  // The initiator speaks first; each side answers every message until one has nothing to add.
  // An answer goes out before the entries that came are told to subscribers, so that slow
  // readers hold up this node's share of the work, not the peer's wait.
  std::optional<Error> failure;
  if (outgoing) {
    if (auto sent = co_await channel.send_message(*outgoing); !sent) failure = sent.error();
  }
  while (!failure && !session->finished()) {
    auto incoming = co_await channel.receive_message();
    if (!incoming) {
      failure = incoming.error();
      break;
    }
    auto reply = state->store->with([&](docs::DocStore&) { return session->on_message(*incoming); });
    if (!reply) {
      failure = reply.error();
    } else if (*reply) {
      if (auto sent = co_await channel.send_message(**reply); !sent) failure = sent.error();
    }
    std::vector<SignedEntry> stored = std::exchange(*arrived, {});
    co_await publish_arrivals(state, ns, peer, std::move(stored), pending);
    if (reply && !*reply) break;  // the peer ended it
  }
  if (failure) {
    co_await channel.abort(docs::kAbortFailed, failure->display());
    co_return fail(std::move(*failure));
  }
  co_await channel.finish();
  const docs::ReconcileStats& stats = session->stats();
  log::debug("docs: synced " + net::short_id(ns) + " with " + net::short_id(peer) + " in " +
             std::to_string(stats.rounds) + " messages, " +
             std::to_string(stats.entries_received) + " entries received, " +
             std::to_string(stats.entries_sent) + " sent");
  state->on_run_finished(ns, peer, std::move(pending));
  co_return Status{};
}

namespace {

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
  if (!state || !state->claim_run(ns, peer, true)) co_return;
  RunClaim claim{state, ns, peer, true};
  auto done = co_await run_initiator(state, ns, peer);
  if (!done) {
    log::debug("docs: sync of " + net::short_id(ns) + " with " + net::short_id(peer) +
               " failed: " + done.error().display());
  }
}

}  // namespace

bool DocsEngine::State::claim_run(const NamespaceId& ns, const net::EndpointId& peer,
                                  bool initiator) {
  std::lock_guard lock(mutex);
  if (closed) return false;
  auto& doc = live[ns];
  if (doc.serving.contains(peer)) return false;
  if (doc.initiating.contains(peer)) {
    // Ours is refused by the peer in turn when its id is the smaller.
    if (initiator || !(peer < endpoint.endpoint().id())) return false;
  }
  (initiator ? doc.initiating : doc.serving).insert(peer);
  ++doc.starts[peer];
  return true;
}

void DocsEngine::State::release_run(const NamespaceId& ns, const net::EndpointId& peer,
                                    bool initiator) {
  std::lock_guard lock(mutex);
  auto it = live.find(ns);
  if (it != live.end()) (initiator ? it->second.initiating : it->second.serving).erase(peer);
}

void DocsEngine::State::start_run(const NamespaceId& ns, const net::EndpointId& peer) {
  spawn_for(ns, initiate(weak_from_this(), ns, peer));
}

void DocsEngine::State::on_run_finished(const NamespaceId& ns, const net::EndpointId& peer,
                                        std::shared_ptr<PendingDownloads> pending) {
  emit(ns, {"sync_finished", std::nullopt, std::nullopt, std::nullopt, net::to_hex(peer)});
  spawn_for(ns, announce_pending_ready(weak_from_this(), ns, std::move(pending)));
}

}  // namespace vorel::docs_service
