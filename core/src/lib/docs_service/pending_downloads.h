// The downloads one sync run queued, so that the run can tell when all of them have ended (its
// pending_content_ready event).
// Thread safety: any thread; one task waits on `drained` at a time.
#pragma once

#include <cstddef>
#include <mutex>

#include "platform/runtime/doorbell.h"
#include "platform/runtime/task.h"

namespace vorel::docs_service {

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

}  // namespace vorel::docs_service
