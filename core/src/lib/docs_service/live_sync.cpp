// Live sync: the document's swarm (entries as they are written, neighbours coming and going),
// content downloads, and the events they raise.
#include <algorithm>

#include "core/src/lib/docs_service/engine_state.h"
#include "platform/base/log.h"
#include "platform/crypto/blake3_hash.h"
#include "platform/runtime/time.h"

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
// put_message sets this bit in each message it builds, while read_put only checks that the flags
// byte is there and ignores its value.
constexpr uint8_t kHoldsContent = 1;

// Layout is one kind byte, the encoded entry, then one flags byte; read_put takes it apart in the
// same order, so the two must change together.
docs::Bytes put_message(const SignedEntry& entry) {
  docs::Bytes out{kPutKind};
  docs::encode_entry(entry, out);
  out.push_back(kHoldsContent);
  return out;
}

// An empty message is refused before its first byte is read. decode_entry moves rest past the
// entry, so exactly one byte, the flags, must remain; a missing flags byte or trailing data makes
// the message malformed.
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

// Calls done() however the download ends, aborted included.
struct PendingGuard {
  std::shared_ptr<PendingDownloads> pending;
  ~PendingGuard() {
    if (pending) pending->done();
  }
};

// Takes the document's queued downloads one at a time until none is left.
Task<void> download_worker(WeakState weak, NamespaceId ns) {
  // The worker holds only a weak reference between jobs and during a download, so it ends quietly
  // once the engine state is gone or the document is no longer live.
  for (;;) {
    auto state = weak.lock();
    if (!state) co_return;
    DownloadJob job;
    {
      std::lock_guard lock(state->mutex);
      auto it = state->live.find(ns);
      if (it == state->live.end()) co_return;
      // The empty check and the decrement share one lock hold. queue_download therefore either
      // adds its job before this check, or sees the lower count and starts a new worker; a job
      // can't be left with nobody to take it.
      if (it->second.downloads.empty()) {
        --it->second.download_workers;
        co_return;
      }
      job = std::move(it->second.downloads.front());
      it->second.downloads.pop_front();
    }
    // Lives to the end of this loop pass, so done() comes after content_ready has been emitted,
    // and a run waiting in drained() is not told too early. It also covers the early returns
    // below.
    PendingGuard guard{job.pending};
    const blobs::HashAndFormat what{job.hash, blobs::BlobFormat::kRaw};
    auto downloader = state->downloader;
    state.reset();  // not kept alive by a download that waits on a peer
    auto report = co_await downloader.download(what, std::move(job.providers));
    state = weak.lock();
    if (!state) co_return;
    // Asks the downloader whether the content is complete now instead of relying on the report,
    // which serves only to word the log line when it is not.
    if (downloader.complete(what)) {
      co_await state->wait_for_room(ns, 1);
      state->emit(ns, {"content_ready", std::nullopt, std::nullopt, net::to_hex(job.hash),
                       std::nullopt});
    } else {
      blob_service::FetchAccumulator accumulator;
      accumulator.add(report);
      auto outcome = accumulator.outcome(net::to_hex(job.hash));
      log::debug("docs: content not fetched: " +
                 (outcome ? std::string("still incomplete") : outcome.error().display()));
    }
  }
}

// The node with the larger id waits for the other to start the run, and starts it itself when
// none came.
Task<void> fallback_run(WeakState weak, NamespaceId ns, net::EndpointId peer, uint64_t starts) {
  co_await runtime::sleep_for(kSyncFallbackDelay);
  auto state = weak.lock();
  if (!state) co_return;
  {
    // The situation may have changed during the sleep. The run is started only if the peer is
    // still a neighbour and its start count equals the one read when it came up; a different count
    // means another start was recorded meanwhile.
    std::lock_guard lock(state->mutex);
    auto it = state->live.find(ns);
    if (it == state->live.end() || !it->second.neighbors.contains(peer)) co_return;
    if (it->second.starts[peer] != starts) co_return;
  }
  state->start_run(ns, peer);
}

void on_swarm_event(const StatePtr& state, const NamespaceId& ns, gossip_service::GossipEvent event) {
  using Kind = gossip_service::GossipEvent::Kind;
  switch (event.kind) {
    case Kind::kReceived: {
      auto entry = read_put(event.content);
      // A validly encoded entry of another document is refused too, so a swarm can only bring
      // entries for its own namespace.
      if (!entry || entry->entry.namespace_id != ns) {
        log::debug("docs: swarm message refused: " +
                   (entry ? std::string("entry of another document") : entry.error().display()));
        return;
      }
      state->store->with([&](docs::DocStore& store) {
        auto outcome = store.insert(*entry, docs::Origin::kRemote);
        if (!outcome) {
          log::warn("docs: storing a swarm entry: " + outcome.error().display());
        } else if (outcome->status == docs::InsertStatus::kInserted) {
          state->on_remote_insert(*entry, event.delivered_from, nullptr);
        } else if (outcome->status == docs::InsertStatus::kRefused) {
          log::debug("docs: swarm entry with bad signatures refused");
        }
      });
      return;
    }
    case Kind::kNeighborUp: {
      uint64_t starts = 0;
      {
        // Adding the neighbour and reading its start count happen under one lock, so a start
        // recorded after this point shows as a difference to fallback_run. A peer not seen before
        // reads as 0.
        std::lock_guard lock(state->mutex);
        auto& doc = state->live[ns];
        doc.neighbors.insert(event.peer);
        starts = doc.starts[event.peer];
      }
      state->emit(ns, {"neighbor_up", std::nullopt, std::nullopt, std::nullopt,
                       net::to_hex(event.peer)});
      // Both nodes see each other come up and compare the same two ids, with opposite results: of
      // ids 3 and 7, node 3 starts the run at once and node 7 schedules the fallback.
      if (state->endpoint.endpoint().id() < event.peer) {
        state->start_run(ns, event.peer);
      } else {
        state->spawn_for(ns, fallback_run(state, ns, event.peer, starts));
      }
      return;
    }
    case Kind::kNeighborDown: {
      {
        std::lock_guard lock(state->mutex);
        // Uses find, not live[ns], so that a late departure does not bring back a document that is
        // no longer live.
        if (auto it = state->live.find(ns); it != state->live.end()) {
          it->second.neighbors.erase(event.peer);
        }
      }
      state->emit(ns, {"neighbor_down", std::nullopt, std::nullopt, std::nullopt,
                       net::to_hex(event.peer)});
      return;
    }
    case Kind::kLagged:
      // Entries lost to a full queue come back with the next reconciliation.
      log::debug("docs: swarm events of " + net::short_id(ns) + " were dropped");
      return;
  }
}

// Holds the subscription strongly but the state weakly, taking a strong reference for one event at
// a time, so that waiting for events does not keep the engine alive. A null event ends the task.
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

void PendingDownloads::add() {
  std::lock_guard lock(mutex_);
  ++pending_;
}

void PendingDownloads::done() {
  {
    std::lock_guard lock(mutex_);
    // The zero check keeps the unsigned count from wrapping, which would leave drained() waiting.
    if (pending_ > 0) --pending_;
  }
  bell_.ring();
}

// The bell rings for each finished download, not just the last, so the count is checked again
// after every wake. With nothing pending it completes without waiting.
Task<void> PendingDownloads::drained() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (pending_ == 0) co_return;
    }
    co_await bell_.wait();
  }
}

// The topic is the hash of a fixed prefix followed by the document id, so nodes reach the same
// topic from the id alone. A node with a different prefix would join a different topic and hear
// none of the others.
gossip::TopicId doc_topic(const NamespaceId& ns) {
  constexpr std::string_view kSeparator = "mesh-docs/topic/1";
  std::vector<uint8_t> input(kSeparator.begin(), kSeparator.end());
  input.insert(input.end(), ns.begin(), ns.end());
  return crypto::blake3(input);
}

// Polls every 2 ms until no subscriber is both short of room and still reading; stalled ones are
// cut off and no longer waited for. With a capacity of 1024, asking for 256 waits while more than
// 768 events are queued. Room is not reserved, so another producer may use it before the caller
// emits.
Task<void> DocsEngine::State::wait_for_room(const NamespaceId& ns, size_t events) {
  for (;;) {
    std::vector<std::shared_ptr<EventStream>> full;
    {
      std::lock_guard lock(mutex);
      if (auto it = live.find(ns); it != live.end()) {
        for (const auto& stream : it->second.subscribers) {
          if (stream->room() < events) full.push_back(stream);
        }
      }
    }
    bool waiting = false;
    for (const auto& stream : full) {
      if (stream->stalled()) {
        stream->cut_off();
      } else {
        waiting = true;
      }
    }
    if (!waiting) co_return;
    co_await runtime::sleep_for(std::chrono::milliseconds(2));
  }
}

// Pushes to each subscriber under the state lock, which is possible because push never waits. A
// stream that refuses the event has ended and is removed here. Callers must not hold the mutex.
void DocsEngine::State::emit(const NamespaceId& ns, const CoreDocEvent& event) {
  std::lock_guard lock(mutex);
  auto it = live.find(ns);
  if (it == live.end()) return;
  std::erase_if(it->second.subscribers,
                [&](const std::shared_ptr<EventStream>& stream) { return !stream->push(event); });
}

void DocsEngine::State::spawn_for(const NamespaceId& ns, Task<void> task) {
  // Spawned outside the lock: a task may run up to its first wait right here.
  runtime::AbortOnDrop handle(runtime::spawn(std::move(task)));
  // The handle is declared before this lock, so on the closed path the lock is released first and
  // the abort runs without it.
  std::lock_guard lock(mutex);
  if (closed) return;  // dropping the handle aborts the task
  auto& doc = live[ns];
  // Finished tasks are swept only once the list has doubled since the last sweep, plus 16, which
  // keeps the average cost per spawn small. The first sweep comes at 16 tasks; if 10 are still
  // running, the next comes at 36.
  if (doc.tasks.size() >= 2 * doc.tasks_after_sweep + 16) {
    std::erase_if(doc.tasks, [](const runtime::AbortOnDrop& t) { return t.handle().is_finished(); });
    doc.tasks_after_sweep = doc.tasks.size();
  }
  doc.tasks.push_back(std::move(handle));
}

void DocsEngine::State::on_remote_insert(const SignedEntry& signed_entry,
                                         const net::EndpointId& from,
                                         const std::shared_ptr<PendingDownloads>& pending) {
  const docs::Entry& entry = signed_entry.entry;
  // Emitted before any content check, so subscribers hear of the entry ahead of its content_ready.
  // Emit takes the mutex itself, so it must stay outside the locked block below.
  emit(entry.namespace_id,
       {"insert_remote", to_core_entry(entry), net::to_hex(from), std::nullopt, std::nullopt});
  if (entry.is_tombstone()) return;
  const blobs::HashAndFormat what{entry.content_hash, blobs::BlobFormat::kRaw};
  if (downloader.complete(what)) {
    emit(entry.namespace_id, {"content_ready", std::nullopt, std::nullopt,
                              net::to_hex(entry.content_hash), std::nullopt});
    return;
  }
  auto policy = store->with([&](docs::DocStore& s) { return s.download_policy(entry.namespace_id); });
  if (!policy) {
    log::warn("docs: reading the download policy: " + policy.error().display());
    return;
  }
  if (!policy->wants(entry.key)) return;
  // The peer that sent the entry, then its author (a node's author is its endpoint), then the
  // document's neighbours.
  std::vector<net::EndpointId> providers{from};
  if (entry.author != from) providers.push_back(entry.author);
  {
    std::lock_guard lock(mutex);
    if (auto it = live.find(entry.namespace_id); it != live.end()) {
      // Skips peers already listed while keeping the order: sender A, author B and neighbours A
      // and C give A, B, C.
      for (const auto& neighbor : it->second.neighbors) {
        if (std::find(providers.begin(), providers.end(), neighbor) == providers.end()) {
          providers.push_back(neighbor);
        }
      }
    }
  }
  queue_download(entry.namespace_id, {entry.content_hash, std::move(providers), pending});
}

void DocsEngine::State::queue_download(const NamespaceId& ns, DownloadJob job) {
  {
    std::lock_guard lock(mutex);
    if (closed) return;
    auto& doc = live[ns];
    // A job refused here is never counted in pending, so a sync run does not wait for content that
    // will not be fetched.
    if (doc.downloads.size() >= kMaxQueuedDownloads) {
      log::warn("docs: download queue of " + net::short_id(ns) + " full; content " +
                net::to_hex(job.hash) + " is not fetched");
      return;
    }
    // Must come before the move below empties job.pending, and under the same lock, so that no
    // worker can finish the job before it is counted. Jobs that belong to no run carry a null
    // counter.
    if (job.pending) job.pending->add();
    doc.downloads.push_back(std::move(job));
    // At the limit, a running worker takes the job once it finishes its current one. Below it, the
    // new worker is counted under the lock, so concurrent callers can't exceed the limit.
    if (doc.download_workers >= kMaxConcurrentDownloads) return;
    ++doc.download_workers;
  }
  spawn_for(ns, download_worker(weak_from_this(), ns));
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
    // The first subscription is the one that gets a reader and carries broadcasts; later joins
    // only bring in peers. The list holds at most two, and a third join replaces the second.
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

// The check and the join are separate lock holds, so two callers may both join; join_swarm then
// keeps the second as the extra one. A failed join is only logged, and a later call tries again.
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
    // The shared pointer is copied so that the send runs outside the lock and the subscription
    // outlives a concurrent change to the document.
    subscription = it->second.swarm.front();
  }
  if (auto sent = subscription->broadcast(put_message(entry)); !sent) {
    log::debug("docs: broadcasting an entry: " + sent.error().display());
  }
}

}  // namespace vorel::docs_service
