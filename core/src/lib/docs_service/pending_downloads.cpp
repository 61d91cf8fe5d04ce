/*
 * Counts queued downloads under a mutex; each finished one rings the bell, and drained rechecks
 * the count on every wake until it is zero.
 */
#include "core/src/lib/docs_service/pending_downloads.h"

namespace vorel::docs_service {

void PendingDownloads::add() {
  std::lock_guard lock(mutex_);
  ++pending_;
}

void PendingDownloads::done() {
  {
    std::lock_guard lock(mutex_);
    if (pending_ > 0) --pending_;
  }
  bell_.ring();
}

runtime::Task<void> PendingDownloads::drained() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (pending_ == 0) co_return;
    }
    co_await bell_.wait();
  }
}

}  // namespace vorel::docs_service
