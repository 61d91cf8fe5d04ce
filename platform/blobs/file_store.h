// The blob store kept on disk: an SQLite database beside a directory of blob files. Small blobs
// and outboards live in their database row; larger ones, and every partial blob, in
// `blobs.data/<2 hex>/<64 hex>.data` and `.obao`. Files are durable before a row claims them,
// and a partial blob's groups are synced before the database records them, so after a crash
// the database never names bytes that are not there; open-time recovery deletes whatever
// files no row names.
//
// Thread-safe: one writer connection behind a mutex; reads take connections of their own, so
// they do not wait behind a long import, which streams to a temporary file outside any lock.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "platform/blobs/blob_file.h"
#include "platform/sqlite/database.h"
#include "platform/blobs/store.h"

namespace vorel::blobs {

using sqlite::SqliteDb;
using sqlite::SqliteStatement;
using sqlite::SqliteTransaction;

struct FileStoreOptions {
  // Called as each step of a write has happened: "tmp-written", "tmp-synced", "renamed",
  // "committed" (an import); "group-written", "groups-synced", "partial-committed",
  // "completed" (a download). Lets a test stop the process at any of them.
  std::function<void(std::string_view step)> on_step;
};

class FileStore final : public BlobStore {
 public:
  // Opens or creates the database at `db_path` and the `blobs.data` directory beside it, then
  // recovers from an interrupted run. Errors: the file system's or SQLite's.
  static Result<std::unique_ptr<FileStore>> open(std::filesystem::path db_path,
                                                 FileStoreOptions options = {});
  ~FileStore() override;

  Status sync() override;

  using BlobStore::import;
  Result<ImportResult> import(const ByteSource& source, BlobFormat format,
                              Tagging tagging) override;

  Result<std::vector<uint8_t>> read_all(const Hash& hash) const override;
  Status read_data(const Hash& hash, uint64_t offset, std::span<uint8_t> out) const override;
  Status read_parent(const Hash& hash, uint64_t slot,
                     std::span<uint8_t, kParentSize> out) const override;

  BlobStatus status(const Hash& hash) const override;
  uint64_t local_bytes(const Hash& hash) const override;
  RangeSet present_groups(const Hash& hash) const override;

  Status begin_partial(const Hash& hash, uint64_t claimed_size) override;
  Status put_parent(const Hash& hash, uint64_t slot,
                    std::span<const uint8_t, kParentSize> node) override;
  Status put_group(const Hash& hash, uint64_t group, std::span<const uint8_t> bytes,
                   bool last) override;

  TempTag protect(const HashAndFormat& value) override;

  Status set_tag(const TagName& name, const HashAndFormat& value) override;
  Result<std::optional<HashAndFormat>> get_tag(const TagName& name) const override;
  Result<bool> delete_tag(const TagName& name) override;
  Result<std::vector<Tag>> list_tags(const TagName& prefix) const override;
  Result<uint64_t> delete_tags(const TagName& prefix) override;
  Result<std::vector<Tag>> list_hash_seqs() const override;

  Result<std::vector<Hash>> collect_garbage(std::span<const Hash> keep) override;

 private:
  // A download in progress. `groups` and `parents` are what this process wrote; the database
  // holds them only as of the last sync.
  struct Partial {
    uint64_t size = 0;  // claimed until size_verified
    bool size_verified = false;
    RangeSet groups;
    RangeSet parents;
    uint64_t unsynced_bytes = 0;
    bool dirty = false;
    BlobFile data;
    BlobFile outboard;

    bool complete() const;
  };

  // A complete blob's row.
  struct Row {
    uint64_t size = 0;
    int64_t location = 0;
    std::vector<uint8_t> data;
    std::vector<uint8_t> outboard;
  };

  FileStore(std::filesystem::path db_path, SqliteDb writer, FileStoreOptions options);

  Status create_schema();
  Status recover();
  Status load_partials();

  std::filesystem::path blob_path(const Hash& hash, std::string_view extension) const;
  void step(std::string_view name) const;

  // Runs `f` on a reader connection of the pool.
  template <typename F>
  auto with_reader(F f) const -> decltype(f(std::declval<SqliteDb&>()));
  Result<std::optional<Row>> complete_row(SqliteDb& db, const Hash& hash) const;
  Status read_row_data(const Hash& hash, const Row& row, uint64_t offset,
                       std::span<uint8_t> out) const;

  struct ImportFiles;
  Result<Hash> stream_to_tmp(const ByteSource& source, ImportFiles& files);
  Status commit_import(const Hash& hash, BlobFormat format, ImportFiles& files,
                       ImportResult& result);

  Status store_group(const Hash& hash, uint64_t group, std::span<const uint8_t> bytes, bool last,
                     bool& changed);
  // Makes a partial blob's groups durable, then records them. Caller holds write_mutex_.
  Status flush(const Hash& hash, Partial& partial);
  Status finish_partial(const Hash& hash, Partial& partial);
  void forget_partial(const Hash& hash);
  void remove_files(const Hash& hash);

  Result<std::vector<Tag>> query_tags(SqliteDb& db, std::string_view where,
                                      const TagName& prefix) const;
  void mark_children(SqliteDb& db, const Hash& hash, std::set<Hash>& live) const;

  const std::filesystem::path db_path_;
  const std::filesystem::path data_dir_;
  const FileStoreOptions options_;

  std::mutex write_mutex_;
  SqliteDb writer_;

  mutable std::mutex readers_mutex_;
  mutable std::vector<SqliteDb> readers_;

  // Taken after write_mutex_ when both are held.
  mutable std::mutex partials_mutex_;
  std::map<Hash, Partial> partials_;

  AutoTagNamer namer_;
  std::shared_ptr<TempTags> temp_tags_;
};

}  // namespace vorel::blobs
