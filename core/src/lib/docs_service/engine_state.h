// The document engine's shared state. Its methods are defined by concept, one file each:
//   engine_state.cpp       construction and the tasks the engine runs per document
//   event_publishing.cpp   events to subscribers: store steps that raise them, back-pressure
//   remote_entries.cpp     what a stored remote entry calls for: its events and its content
//   swarm.cpp              the document's gossip swarm: entries as written, neighbours
//   sync_runs.cpp          the runs this node starts, which runs may go on, the fall-back
//   reconciliation.cpp     the exchange both sides of a run drive to its end, and its events
//   docs_protocol.cpp      the runs other nodes start
//   docs_engine.cpp        the engine's public operations, local writes among them
//
// Locks: the store's (LockedStore), then the engine's (`State::mutex`); never the other way
// round, and neither is taken again under itself. Nothing waits under either. Events are
// collected under the store's lock and published once it is released (write_and_publish).
#pragma once

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/src/lib/docs_service/signer_cache.h"
#include "core/src/lib/docs_service/docs_client.h"
#include "core/src/lib/docs_service/docs_engine.h"
#include "core/src/lib/docs_service/download_queue.h"
#include "core/src/lib/docs_service/event_stream.h"
#include "core/src/lib/docs_service/local_writes.h"
#include "core/src/lib/docs_service/locked_store.h"
#include "core/src/lib/docs_service/pending_downloads.h"
#include "core/src/lib/docs_service/run_table.h"
#include "core/src/lib/gossip_service/gossip.h"
#include "platform/docs/doc_store.h"
#include "platform/runtime/semaphore.h"
#include "platform/runtime/spawn.h"

namespace vorel::docs_service {

// What the engine keeps for a document while it is subscribed to or synced.
struct LiveDoc {
  std::vector<std::shared_ptr<EventStream>> subscribers;
  // The first subscription's events are read; the second, the latest join through more peers,
  // only took its bootstrap peers into the swarm.
  std::vector<std::shared_ptr<gossip_service::Subscription>> swarm;
  std::set<net::EndpointId> neighbors;
  std::list<runtime::AbortOnDrop> tasks;  // the gossip reader, runs, download workers
  size_t tasks_after_sweep = 0;           // finished tasks are swept as the list doubles
  DownloadQueue downloads;
};

// Events raised by a step under the store's lock, in the order raised, for publishing once the
// lock is released.
struct EventBatch {
  void add(const docs::NamespaceId& ns, CoreDocEvent event) {
    events.emplace_back(ns, std::move(event));
  }
  std::vector<std::pair<docs::NamespaceId, CoreDocEvent>> events;
};

// Content a stored remote entry names that the document's download policy wants.
struct ContentToFetch {
  docs::NamespaceId ns{};
  docs::Hash hash{};
  net::EndpointId from{};  // the peer that sent the entry
  docs::AuthorId author{};
};

struct DocsEngine::State : std::enable_shared_from_this<DocsEngine::State> {
  std::shared_ptr<LockedStore> store;
  std::shared_ptr<blobs::BlobStore> blobs;
  blob_service::Downloader downloader;
  std::shared_ptr<gossip_service::CoreGossip> gossip;
  router::CoreEndpoint endpoint;
  docs::AuthorId default_author{};
  SignerCache signers;

  std::mutex mutex;
  bool closed = false;                                  // guarded by mutex
  uint64_t last_timestamp = 0;                          // guarded by mutex
  std::map<docs::NamespaceId, LiveDoc> live;            // guarded by mutex
  RunTable runs;                                        // guarded by mutex
  std::shared_ptr<runtime::Semaphore> served_runs;      // the node-wide bound on served runs

  State(std::shared_ptr<LockedStore> store, std::shared_ptr<blobs::BlobStore> blobs,
        blob_service::Downloader downloader, std::shared_ptr<gossip_service::CoreGossip> gossip,
        router::CoreEndpoint endpoint);

  // --- engine_state.cpp
  // Runs `task` until it ends, the document is left or the engine closes.
  void spawn_for(const docs::NamespaceId& ns, runtime::Task<void> task);

  // --- event_publishing.cpp
  // Runs `step(store, events)` under the store's lock, then publishes the events it added, and
  // returns its result. Publishing starts before the store's lock is let go, so the events of
  // every document reach subscribers in the order the store took the writes.
  template <typename Step>
  auto write_and_publish(Step&& step);
  // Publishes events, taking the engine's lock before letting `store_lock` go.
  void publish(const EventBatch& events, std::unique_lock<std::mutex> store_lock);
  // Publishes one event now; the caller holds neither lock.
  void emit(const docs::NamespaceId& ns, const CoreDocEvent& event);
  // Hands an event to the document's subscribers, dropping those whose stream ended. Under mutex.
  void emit_locked(const docs::NamespaceId& ns, const CoreDocEvent& event);
  // Returns once every subscriber of `ns` has room for `events` more; a subscriber without
  // room that stalled is cut off rather than waited for.
  runtime::Task<void> wait_for_room(const docs::NamespaceId& ns, size_t events);

  // --- docs_engine.cpp
  // A timestamp in µs, above every one this engine handed out before.
  uint64_t next_timestamp();
  // A local write's timestamp: next_timestamp, and above every earlier write of this author
  // under this key, wherever it came from. Under the store's lock.
  Result<uint64_t> write_timestamp(docs::DocStore& store, const docs::NamespaceId& ns,
                                   const docs::AuthorId& author, std::span<const uint8_t> key);

  // --- local_writes.cpp
  LocalWrites local_writes;

  // --- remote_entries.cpp
  // For a remote entry the store just took, under the store's lock: adds insert_remote (and
  // content_ready when the content is here already) and returns the content to fetch when the
  // download policy wants it.
  std::optional<ContentToFetch> on_remote_insert(docs::DocStore& store,
                                                 const docs::SignedEntry& entry,
                                                 const net::EndpointId& from, EventBatch& events);
  // Queues the content's download, starting a worker when fewer than the limit run. `pending`
  // (optional) counts the download for the run that brought the entry.
  void fetch(const ContentToFetch& content, const std::shared_ptr<PendingDownloads>& pending);

  // --- swarm.cpp
  // Joins the document's swarm through `peers` (the first join starts reading its events).
  Status join_swarm(const docs::NamespaceId& ns, const std::vector<net::EndpointId>& peers);
  // Joins the swarm through `peers` unless the document is in it already: a document that is
  // shared or synced with is live, so that its peers can reach its swarm through this node.
  void ensure_swarm(const docs::NamespaceId& ns, const std::vector<net::EndpointId>& peers);
  // Sends a locally written entry to the swarm, when the document is in one.
  void broadcast(const docs::SignedEntry& entry);

  // --- sync_runs.cpp
  // Marks a run with `peer` as in progress; false when one already is (or the engine closed).
  bool claim_run(const docs::NamespaceId& ns, const net::EndpointId& peer, RunSide side);
  void release_run(const docs::NamespaceId& ns, const net::EndpointId& peer, RunSide side);
  // Starts a reconciliation run with `peer`, unless one is in progress.
  void start_run(const docs::NamespaceId& ns, const net::EndpointId& peer);
  // A neighbour came up (`mark` is RunTable::claims_so_far then): the node with the smaller id
  // starts the run, the other one starts it after kSyncFallbackDelay if none came.
  void sync_with_neighbor(const docs::NamespaceId& ns, const net::EndpointId& peer,
                          uint64_t mark);

  // --- reconciliation.cpp
  // The end of a successful run: sync_finished, then pending_content_ready once the run's
  // downloads ended.
  void on_run_finished(const docs::NamespaceId& ns, const net::EndpointId& peer,
                       std::shared_ptr<PendingDownloads> pending);
};

template <typename Step>
auto DocsEngine::State::write_and_publish(Step&& step) {
  EventBatch events;
  auto held = store->with_held([&](docs::DocStore& s) { return step(s, events); });
  publish(events, std::move(held.lock));
  return std::move(held.result);
}

class SyncChannel;

// A run marked in progress with claim_run, released when this goes.
struct RunClaim {
  std::shared_ptr<DocsEngine::State> state;
  docs::NamespaceId ns{};
  net::EndpointId peer{};
  RunSide side = RunSide::kInitiator;

  ~RunClaim() { state->release_run(ns, peer, side); }
};

// Reconciles `ns` with `peer` over an opened run and raises the run's events; the initiator
// speaks first. The peer's messages are taken under the store's lock, one at a time.
// Errors: the channel's and the session's (the peer is told why).
runtime::Task<Status> run_reconciliation(std::shared_ptr<DocsEngine::State> state,
                                         SyncChannel& channel, docs::NamespaceId ns,
                                         net::EndpointId peer, bool initiator);

// The gossip topic of a document, apart from any topic a user picks.
gossip::TopicId doc_topic(const docs::NamespaceId& ns);

}  // namespace vorel::docs_service
