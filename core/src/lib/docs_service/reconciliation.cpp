// The exchange both sides of a sync run drive to its end, and the events it raises: the entries
// it stored, once each answer is out, then sync_finished, then pending_content_ready once the
// downloads it queued have ended.
#include <algorithm>

#include "core/src/lib/docs_service/engine_state.h"
#include "core/src/lib/docs_service/sync_channel.h"
#include "platform/base/log.h"
#include "platform/docs/reconcile.h"

namespace vorel::docs_service {

using docs::NamespaceId;
using docs::SignedEntry;
using runtime::Task;
using StatePtr = std::shared_ptr<DocsEngine::State>;
using WeakState = std::weak_ptr<DocsEngine::State>;

namespace {

Task<void> announce_pending_ready(WeakState weak, NamespaceId ns,
                                  std::shared_ptr<PendingDownloads> pending) {
  co_await pending->drained();
  if (auto state = weak.lock()) {
    state->emit(ns, doc_event::PendingContentReady{});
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
    for (size_t i = at; i < end; ++i) {
      auto wanted = state->write_and_publish([&](docs::DocStore& store, EventBatch& events) {
        return state->on_remote_insert(store, entries[i], peer, events);
      });
      if (wanted) state->fetch(*wanted, pending);
    }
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
    // Only collected here: the run's events are raised once its answer is out.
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
             std::to_string(stats.entries_sent) + " sent",
             {.peer = net::to_hex(peer)});
  state->on_run_finished(ns, peer, std::move(pending));
  co_return Status{};
}

void DocsEngine::State::on_run_finished(const NamespaceId& ns, const net::EndpointId& peer,
                                        std::shared_ptr<PendingDownloads> pending) {
  emit(ns, doc_event::SyncFinished{peer});
  spawn_for(ns, announce_pending_ready(weak_from_this(), ns, std::move(pending)));
}

}  // namespace vorel::docs_service
