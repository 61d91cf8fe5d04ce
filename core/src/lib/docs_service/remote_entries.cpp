// What a remote entry stored here calls for, whether it came over the swarm or in a sync run:
// its events, then its content when the document's download policy wants it, fetched by a few
// workers per document from the peers likely to have it.
#include <algorithm>

#include "core/src/lib/docs_service/engine_state.h"
#include "platform/base/log.h"

namespace vorel::docs_service {

using docs::NamespaceId;
using runtime::Task;
using WeakState = std::weak_ptr<DocsEngine::State>;

namespace {

// Calls done() however the download ends, aborted included.
struct PendingGuard {
  std::shared_ptr<PendingDownloads> pending;
  ~PendingGuard() {
    if (pending) pending->done();
  }
};

// Takes the document's queued downloads one at a time until none is left.
Task<void> download_worker(WeakState weak, NamespaceId ns) {
  for (;;) {
    auto state = weak.lock();
    if (!state) co_return;
    DownloadJob job;
    {
      std::lock_guard lock(state->mutex);
      auto it = state->live.find(ns);
      if (it == state->live.end()) co_return;
      auto next = it->second.downloads.next_job();
      if (!next) co_return;
      job = std::move(*next);
    }
    PendingGuard guard{job.pending};
    const blobs::HashAndFormat what{job.hash, blobs::BlobFormat::kRaw};
    auto downloader = state->downloader;
    state.reset();  // not kept alive by a download that waits on a peer
    auto report = co_await downloader.download(what, std::move(job.providers));
    state = weak.lock();
    if (!state) co_return;
    if (downloader.complete(what)) {
      co_await state->wait_for_room(ns, 1);
      state->emit(ns, doc_event::ContentReady{job.hash});
    } else {
      blob_service::FetchAccumulator accumulator;
      accumulator.add(report);
      auto outcome = accumulator.outcome(net::to_hex(job.hash));
      log::debug("docs: content not fetched: " +
                 (outcome ? std::string("still incomplete") : outcome.error().display()));
    }
  }
}

}  // namespace

std::optional<ContentToFetch> DocsEngine::State::on_remote_insert(
    docs::DocStore& store, const docs::SignedEntry& signed_entry, const net::EndpointId& from,
    EventBatch& events) {
  const docs::Entry& entry = signed_entry.entry;
  events.add(entry.namespace_id, doc_event::InsertRemote{to_core_entry(entry), from});
  if (entry.is_tombstone()) return std::nullopt;
  const blobs::HashAndFormat what{entry.content_hash, blobs::BlobFormat::kRaw};
  if (downloader.complete(what)) {
    events.add(entry.namespace_id, doc_event::ContentReady{entry.content_hash});
    return std::nullopt;
  }
  auto policy = store.download_policy(entry.namespace_id);
  if (!policy) {
    log::warn("docs: reading the download policy: " + policy.error().display());
    return std::nullopt;
  }
  if (!policy->wants(entry.key)) return std::nullopt;
  return ContentToFetch{entry.namespace_id, entry.content_hash, from, entry.author};
}

void DocsEngine::State::fetch(const ContentToFetch& content,
                              const std::shared_ptr<PendingDownloads>& pending) {
  {
    std::lock_guard lock(mutex);
    if (closed) return;
    auto& doc = live[content.ns];
    // The peer that sent the entry, then its author (a node's author is its endpoint), then the
    // document's neighbours.
    std::vector<net::EndpointId> providers{content.from};
    if (content.author != content.from) providers.push_back(content.author);
    for (const auto& neighbor : doc.neighbors) {
      if (std::find(providers.begin(), providers.end(), neighbor) == providers.end()) {
        providers.push_back(neighbor);
      }
    }
    switch (doc.downloads.push({content.hash, std::move(providers), pending})) {
      case DownloadQueue::Pushed::kRefused:
        log::warn("docs: download queue of " + net::short_id(content.ns) + " full; content " +
                  net::to_hex(content.hash) + " is not fetched");
        return;
      case DownloadQueue::Pushed::kQueued:
        if (pending) pending->add();
        return;
      case DownloadQueue::Pushed::kStartWorker:
        if (pending) pending->add();
        break;
    }
  }
  spawn_for(content.ns, download_worker(weak_from_this(), content.ns));
}

}  // namespace vorel::docs_service
