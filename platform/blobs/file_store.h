// The blob store kept on disk: an SQLite database beside a directory of blob files. Small blobs
// and outboards live in their database row; larger ones, and every partial blob, in
// `blobs.data/<2 hex>/<64 hex>.data` and `.obao`. Files are durable before a row claims them,
// and a partial blob's groups are synced before the database records them, so after a crash
// the database never names bytes that are not there; open-time recovery deletes whatever
// files no row names.
//
// The store's rules are BackedStore's; its backend, split by concern, is file_store_backend.h.
//
// Thread-safe: one writer connection behind the store's write lock; reads take connections of
// their own, so they do not wait behind a long import, which streams to a temporary file
// outside any lock.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/blobs/backed_store.h"

namespace vorel::blobs {

class FileStoreBackend;

struct FileStoreOptions {
  // Called as each step of a write has happened: "tmp-written", "tmp-synced", "renamed",
  // "committed" (an import); "group-written", "groups-synced", "partial-committed",
  // "completed" (a download). Lets a test stop the process at any of them.
  std::function<void(std::string_view step)> on_step;
};

class FileStore final : public BackedStore {
 public:
  // Opens or creates the database at `db_path` and the `blobs.data` directory beside it, then
  // recovers from an interrupted run. Errors: the file system's or SQLite's.
  static Result<std::unique_ptr<FileStore>> open(std::filesystem::path db_path,
                                                 FileStoreOptions options = {});

 private:
  explicit FileStore(std::unique_ptr<FileStoreBackend> backend);
};

}  // namespace vorel::blobs
