// The engine state's construction and the tasks it runs per document.
#include "core/src/lib/docs_service/engine_state.h"

namespace vorel::docs_service {

DocsEngine::State::State(std::shared_ptr<LockedStore> store_in,
                         std::shared_ptr<blobs::BlobStore> blobs_in,
                         blob_service::Downloader downloader_in,
                         std::shared_ptr<gossip_service::CoreGossip> gossip_in,
                         router::CoreEndpoint endpoint_in)
    : store(std::move(store_in)),
      blobs(std::move(blobs_in)),
      downloader(std::move(downloader_in)),
      gossip(std::move(gossip_in)),
      endpoint(std::move(endpoint_in)),
      runs(endpoint.endpoint().id()),
      served_runs(runtime::Semaphore::create(kMaxServedRuns)) {}

void DocsEngine::State::spawn_for(const docs::NamespaceId& ns, runtime::Task<void> task) {
  // Spawned outside the lock: a task may run up to its first wait right here.
  runtime::AbortOnDrop handle(runtime::spawn(std::move(task)));
  std::lock_guard lock(mutex);
  if (closed) return;  // dropping the handle aborts the task
  auto& doc = live[ns];
  if (doc.tasks.size() >= 2 * doc.tasks_after_sweep + 16) {
    std::erase_if(doc.tasks, [](const runtime::AbortOnDrop& t) { return t.handle().is_finished(); });
    doc.tasks_after_sweep = doc.tasks.size();
  }
  doc.tasks.push_back(std::move(handle));
}

}  // namespace vorel::docs_service
