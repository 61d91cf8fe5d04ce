// The file store's backend (store_backend.h): the SQLite rows (file_store_schema.h) and the blob
// files beside them. Internal to the file store; its definitions are spread by concern:
//   file_store.cpp           opening, paths, reader connections, complete blobs, deletion
//   file_store_recovery.cpp  what an interrupted run left behind, and the downloads it recorded
//   file_store_import.cpp    an import streamed to temporary files, then renamed and committed
//   file_store_download.cpp  a download's files, synced before their rows claim them
//   file_store_tags.cpp      the tags table
//
// Thread-safety: as StoreBackend. writer_ serves only the calls the store serialises; reads
// take a connection of the pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/blobs/blob_file.h"
#include "platform/blobs/file_store.h"
#include "platform/blobs/store_backend.h"
#include "platform/sqlite/database.h"

namespace vorel::blobs {

// How much an import, or a read of a whole blob, moves at a time.
inline constexpr size_t kFileBuffer = 1 << 20;

// Error::io of "<what> <path>: <the message of ec>".
Error fs_error(std::string_view what, const std::filesystem::path& path, const std::error_code& ec);

class FileStoreBackend final : public StoreBackend {
 public:
  // Opens or creates the database and the `blobs.data` directory beside it, then clears what an
  // interrupted run left: temporary files, rows whose files are gone or short, files no row
  // names. Errors: the file system's or SQLite's.
  static Result<std::unique_ptr<FileStoreBackend>> open(std::filesystem::path db_path,
                                                        FileStoreOptions options);
  // The downloads the database records, their files open again. Once, right after open.
  Result<std::vector<RecoveredPartial>> load_partials();

  Result<std::optional<uint64_t>> complete_size(const Hash& hash) const override;
  Result<std::unique_ptr<CompleteBlob>> find_complete(const Hash& hash) const override;
  Result<std::vector<Hash>> blob_hashes() const override;

  Result<std::unique_ptr<StagedImport>> stage_import(const ByteSource& source) override;
  Result<std::unique_ptr<PartialBytes>> begin_partial(const Hash& hash,
                                                      uint64_t claimed_size) override;
  Status erase_blobs(std::span<const Hash> hashes) override;
  Status checkpoint() override;

  Status put_tag(const TagName& name, const HashAndFormat& value) override;
  Result<std::optional<HashAndFormat>> find_tag(const TagName& name) const override;
  Result<bool> erase_tag(const TagName& name) override;
  Result<std::vector<Tag>> tags_in(const TagName& from,
                                   const std::optional<TagName>& to) const override;
  Result<uint64_t> erase_tags_in(const TagName& from, const std::optional<TagName>& to) override;

 private:
  friend class FileCompleteBlob;
  friend class FilePartialBytes;
  friend class FileStagedImport;

  // A complete blob's row.
  struct Row {
    uint64_t size = 0;
    int64_t location = 0;
    std::vector<uint8_t> data;
    std::vector<uint8_t> outboard;
  };

  FileStoreBackend(std::filesystem::path db_path, sqlite::SqliteDb writer,
                   FileStoreOptions options);

  Status recover();
  std::unique_ptr<PartialBytes> partial_bytes(const Hash& hash, BlobFile data, BlobFile outboard);

  std::filesystem::path blob_path(const Hash& hash, std::string_view extension) const;
  // Creates the directory of `hash`'s files; a new one is made durable in its parent.
  Status make_blob_dir(const Hash& hash);
  void remove_files(const Hash& hash);
  void step(std::string_view name) const;

  // Runs `f` on a reader connection of the pool.
  template <typename F>
  auto with_reader(F f) const -> decltype(f(std::declval<sqlite::SqliteDb&>()));
  Result<std::optional<Row>> complete_row(sqlite::SqliteDb& db, const Hash& hash) const;
  static Result<std::optional<uint64_t>> complete_size_in(sqlite::SqliteDb& db, const Hash& hash);

  // On the writer, inside the caller's transaction if it has one.
  Status insert_tag(const TagName& name, const HashAndFormat& value);
  Status delete_rows(const Hash& hash);

  const std::filesystem::path db_path_;
  const std::filesystem::path data_dir_;
  const FileStoreOptions options_;

  sqlite::SqliteDb writer_;

  mutable std::mutex readers_mutex_;
  mutable std::vector<sqlite::SqliteDb> readers_;
};

template <typename F>
auto FileStoreBackend::with_reader(F f) const -> decltype(f(std::declval<sqlite::SqliteDb&>())) {
  std::optional<sqlite::SqliteDb> db;
  {
    std::lock_guard lock(readers_mutex_);
    if (!readers_.empty()) {
      db.emplace(std::move(readers_.back()));
      readers_.pop_back();
    }
  }
  if (!db) {
    auto opened = sqlite::SqliteDb::open(db_path_);
    if (!opened) return fail(opened.error());
    db.emplace(std::move(*opened));
  }
  auto result = f(*db);
  std::lock_guard lock(readers_mutex_);
  readers_.push_back(std::move(*db));
  return result;
}

}  // namespace vorel::blobs
