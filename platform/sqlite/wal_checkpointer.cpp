/*
 * Callers only set flags under the mutex and wake the thread; its loop turns them into
 * checkpoints.
 */
#include "platform/sqlite/wal_checkpointer.h"

namespace vorel::sqlite {

Result<std::unique_ptr<WalCheckpointer>> WalCheckpointer::start(const std::filesystem::path& path) {
  auto db = SqliteDb::open(path);
  if (!db) return fail(db.error());
  return std::unique_ptr<WalCheckpointer>(new WalCheckpointer(std::move(*db)));
}

WalCheckpointer::WalCheckpointer(SqliteDb db) : db_(std::move(db)), thread_([this] { run(); }) {}

WalCheckpointer::~WalCheckpointer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void WalCheckpointer::committed() {
  {
    std::lock_guard lock(mutex_);
    // A checkpoint is already owed and will cover this commit too.
    if (dirty_) return;
    dirty_ = true;
  }
  wake_.notify_one();
}

void WalCheckpointer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return dirty_ || stopping_; });
    // Both flags are settled before unlocking, so a commit or stop that lands during the
    // checkpoint gets another pass.
    const bool last = stopping_;
    dirty_ = false;
    lock.unlock();
    // A failed checkpoint loses nothing: the pages stay in the WAL for the next one.
    (void)db_.exec("PRAGMA wal_checkpoint(PASSIVE)");
    lock.lock();
    if (last) return;
    // Only stopping cuts this short; a commit made meanwhile leaves dirty_ set for the wait above.
    wake_.wait_for(lock, kPause, [this] { return stopping_; });
  }
}

}  // namespace vorel::sqlite
