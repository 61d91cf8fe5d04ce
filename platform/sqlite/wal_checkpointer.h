// Checkpoints a WAL database on a thread of its own, through a connection of its own: the pages
// the writer committed are copied into the database while it goes on writing, so that its
// commits never wait for a checkpoint (a copy of up to thousands of pages and two syncs).
// Checkpoints are passive: they never wait for, nor hold up, a writer or a reader. At most one
// runs per kPause, soon after a commit.
// Thread safety: any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/base/error.h"
#include "platform/sqlite/database.h"

namespace vorel::sqlite {

class WalCheckpointer {
 public:
  static constexpr std::chrono::milliseconds kPause{50};

  // Opens its own connection to the database at `path` (in WAL mode already).
  static Result<std::unique_ptr<WalCheckpointer>> start(const std::filesystem::path& path);
  // Stops the thread after one last checkpoint.
  ~WalCheckpointer();

  // The writer committed: a checkpoint follows soon.
  void committed();

 private:
  explicit WalCheckpointer(SqliteDb db);
  void run();

  SqliteDb db_;  // the thread's only
  std::mutex mutex_;
  std::condition_variable wake_;
  bool dirty_ = false;     // guarded by mutex_: commits since the last checkpoint
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;     // last: it starts once the rest is there
};

}  // namespace vorel::sqlite
