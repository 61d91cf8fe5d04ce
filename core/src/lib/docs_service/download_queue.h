// The content downloads of one document: jobs wait in the order they came for one of a few
// workers. The queue is bounded; past the bound a job is refused and its content is not fetched
// (it is fetched once another entry names it or the user reads it from a peer that has it).
// Jobs are not merged: content named twice is queued twice (the second finds it complete).
//
// Sans-IO: it counts workers but starts none. Not thread-safe: the engine holds it under its
// lock.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "platform/docs/entry.h"
#include "platform/net/identity.h"

namespace vorel::docs_service {

class PendingDownloads;

// Downloads running at once per document, and downloads waiting per document.
inline constexpr size_t kMaxConcurrentDownloads = 8;
inline constexpr size_t kMaxQueuedDownloads = 65536;

// Content one remote entry names, waiting for a download slot.
struct DownloadJob {
  docs::Hash hash{};
  std::vector<net::EndpointId> providers;
  std::shared_ptr<PendingDownloads> pending;  // the run that brought the entry, if any
};

class DownloadQueue {
 public:
  DownloadQueue(size_t capacity = kMaxQueuedDownloads,
                size_t max_workers = kMaxConcurrentDownloads)
      : capacity_(capacity), max_workers_(max_workers) {}

  enum class Pushed {
    kRefused,      // the queue is full: the job is dropped
    kQueued,       // a running worker will take it
    kStartWorker,  // queued, and the caller starts one more worker (counted already)
  };
  Pushed push(DownloadJob job);
  // The oldest job, for a worker. nullopt when none waits: the worker ends and is no longer
  // counted.
  std::optional<DownloadJob> next_job();

  size_t waiting() const { return jobs_.size(); }
  size_t workers() const { return workers_; }

 private:
  size_t capacity_;
  size_t max_workers_;
  std::deque<DownloadJob> jobs_;
  size_t workers_ = 0;
};

}  // namespace vorel::docs_service
