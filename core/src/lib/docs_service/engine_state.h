// The document engine's shared state, for the files that make up the engine: its public
// operations (docs_engine.cpp), live sync and downloads (live_sync.cpp) and the runs it serves
// (docs_protocol.cpp).
#pragma once

#include <chrono>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "core/src/lib/docs_service/docs_client.h"
#include "core/src/lib/docs_service/docs_engine.h"
#include "core/src/lib/docs_service/event_stream.h"
#include "core/src/lib/gossip_service/gossip.h"
#include "platform/docs/doc_store.h"
#include "platform/runtime/doorbell.h"
#include "platform/runtime/semaphore.h"
#include "platform/runtime/spawn.h"

namespace vorel::docs_service {

// The store, one caller at a time. Recursive, so that what a reconciliation stores can be acted
// on (events, policy, downloads) while its step still holds the lock.
class LockedStore {
 public:
  explicit LockedStore(std::unique_ptr<docs::DocStore> store) : store_(std::move(store)) {}
  template <typename F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(*store_);
  }

 private:
  std::recursive_mutex mutex_;
  std::unique_ptr<docs::DocStore> store_;
};

// The downloads one run queued, so that the run can tell when all of them have ended.
class PendingDownloads {
 public:
  void add();
  void done();
  // Completes once none is pending. One waiter. Cancellation: total.
  runtime::Task<void> drained();

 private:
  std::mutex mutex_;
  size_t pending_ = 0;
  runtime::Doorbell bell_;
};

// Content one remote entry names, waiting for a download slot.
struct DownloadJob {
  docs::Hash hash{};
  std::vector<net::EndpointId> providers;
  std::shared_ptr<PendingDownloads> pending;  // the run that brought the entry, if any
};

// Downloads running at once per document; the rest wait in its queue, which holds at most
// kMaxQueuedDownloads. Past that an entry's content is not fetched (a warning says so); it is
// fetched once another entry names it or the user reads it from a peer that has it.
inline constexpr size_t kMaxConcurrentDownloads = 8;
inline constexpr size_t kMaxQueuedDownloads = 65536;

// What the engine keeps for a document while it is subscribed to or synced.
struct LiveDoc {
  std::vector<std::shared_ptr<EventStream>> subscribers;
  // The first subscription's events are read; the second, the latest join through more peers,
  // only took its bootstrap peers into the swarm.
  std::vector<std::shared_ptr<gossip_service::Subscription>> swarm;
  std::set<net::EndpointId> neighbors;
  // Peers with a run of this document in progress, by who started it.
  std::set<net::EndpointId> initiating;
  std::set<net::EndpointId> serving;
  std::map<net::EndpointId, uint64_t> starts;  // runs started per peer, for the fallback
  std::list<runtime::AbortOnDrop> tasks;       // the gossip reader, runs, download workers
  size_t tasks_after_sweep = 0;                // finished tasks are swept as the list doubles
  std::deque<DownloadJob> downloads;
  size_t download_workers = 0;
};

struct DocsEngine::State : std::enable_shared_from_this<DocsEngine::State> {
  std::shared_ptr<LockedStore> store;
  std::shared_ptr<blobs::BlobStore> blobs;
  blob_service::Downloader downloader;
  std::shared_ptr<gossip_service::CoreGossip> gossip;
  router::CoreNetClient endpoint;
  docs::AuthorId default_author{};

  std::mutex mutex;
  bool closed = false;                                  // guarded by mutex
  uint64_t last_timestamp = 0;                          // guarded by mutex
  std::map<docs::NamespaceId, LiveDoc> live;            // guarded by mutex
  std::shared_ptr<runtime::Semaphore> served_runs;      // the node-wide bound on served runs

  State(std::shared_ptr<LockedStore> store, std::shared_ptr<blobs::BlobStore> blobs,
        blob_service::Downloader downloader, std::shared_ptr<gossip_service::CoreGossip> gossip,
        router::CoreNetClient endpoint);

  // A timestamp in µs, above every one this engine handed out before.
  uint64_t next_timestamp();
  void emit(const docs::NamespaceId& ns, const CoreDocEvent& event);
  // Returns once every subscriber of `ns` has room for `events` more; a subscriber without
  // room that stalled is cut off rather than waited for.
  runtime::Task<void> wait_for_room(const docs::NamespaceId& ns, size_t events);
  // Runs `task` until it ends, the document is left or the engine closes.
  void spawn_for(const docs::NamespaceId& ns, runtime::Task<void> task);

  // Marks a run with `peer` as in progress; false when one already is (or the engine closed).
  // When both nodes started a run at once, the one started by the smaller id goes on.
  bool claim_run(const docs::NamespaceId& ns, const net::EndpointId& peer, bool initiator);
  void release_run(const docs::NamespaceId& ns, const net::EndpointId& peer, bool initiator);

  // A remote entry was stored: its events, then its content under the download policy.
  // `pending` (optional) counts the download for the run that brought the entry.
  void on_remote_insert(const docs::SignedEntry& entry, const net::EndpointId& from,
                        const std::shared_ptr<PendingDownloads>& pending);
  // Queues a download, starting a worker when fewer than the limit run.
  void queue_download(const docs::NamespaceId& ns, DownloadJob job);
  // The end of a successful run: sync_finished, then pending_content_ready once the run's
  // downloads ended.
  void on_run_finished(const docs::NamespaceId& ns, const net::EndpointId& peer,
                       std::shared_ptr<PendingDownloads> pending);

  // Starts a reconciliation run with `peer`, unless one is in progress.
  void start_run(const docs::NamespaceId& ns, const net::EndpointId& peer);
  // Joins the document's swarm through `peers` (the first join starts reading its events).
  Status join_swarm(const docs::NamespaceId& ns, const std::vector<net::EndpointId>& peers);
  // Joins the swarm through `peers` unless the document is in it already: a document that is
  // shared or synced with is live, so that its peers can reach its swarm through this node.
  void ensure_swarm(const docs::NamespaceId& ns, const std::vector<net::EndpointId>& peers);
  // Sends a locally written entry to the swarm, when the document is in one.
  void broadcast(const docs::SignedEntry& entry);
};

class SyncChannel;

// A run marked in progress with claim_run, released when this goes.
struct RunClaim {
  std::shared_ptr<DocsEngine::State> state;
  docs::NamespaceId ns{};
  net::EndpointId peer{};
  bool initiator = false;

  ~RunClaim() { state->release_run(ns, peer, initiator); }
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
