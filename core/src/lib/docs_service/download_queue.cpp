/*
 * Keeps jobs first in, first out, with push raising the worker count and next_job lowering it.
 */
#include "core/src/lib/docs_service/download_queue.h"

namespace vorel::docs_service {

DownloadQueue::Pushed DownloadQueue::push(DownloadJob job) {
  if (jobs_.size() >= capacity_) return Pushed::kRefused;
  jobs_.push_back(std::move(job));
  if (workers_ >= max_workers_) return Pushed::kQueued;
  ++workers_;
  return Pushed::kStartWorker;
}

std::optional<DownloadJob> DownloadQueue::next_job() {
  if (jobs_.empty()) {
    // Lowered in the same call that found no job, so a later push can ask for a replacement.
    if (workers_ > 0) --workers_;
    return std::nullopt;
  }
  DownloadJob job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

}  // namespace vorel::docs_service
