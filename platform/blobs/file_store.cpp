/*
 * Opens the database with its data directory, looks up complete blobs and deletes blobs. Opening
 * goes in a fixed order: writer connection, directories, schema, recovery, then the recorded
 * downloads, which the base store adopts before the caller gets the object. A lookup borrows a
 * pooled reader connection and copies the row out, so the connection is back in the pool before
 * the blob's bytes are used. Deletion uses the one writer connection and commits the loss of the
 * rows before it unlinks the files.
 */
#include "platform/blobs/file_store.h"

#include <unistd.h>

#include <algorithm>
#include <string>

#include "platform/blobs/file_store_backend.h"
#include "platform/blobs/file_store_schema.h"
#include "platform/blobs/hash_text.h"

namespace vorel::blobs {

namespace fs = std::filesystem;
using sqlite::SqliteDb;
using sqlite::SqliteTransaction;

Error fs_error(std::string_view what, const fs::path& path, const std::error_code& ec) {
  return Error::io(std::string(what) + " " + path.string() + ": " + ec.message());
}

FileStore::FileStore(std::unique_ptr<FileStoreBackend> backend) : BackedStore(std::move(backend)) {}

Result<std::unique_ptr<FileStore>> FileStore::open(fs::path db_path, FileStoreOptions options) {
  auto backend = FileStoreBackend::open(std::move(db_path), std::move(options));
  if (!backend) return fail(backend.error());
  auto partials = (*backend)->load_partials();
  if (!partials) return fail(partials.error());
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<FileStore> store(new FileStore(std::move(*backend)));
  if (auto adopted = store->adopt(std::move(*partials)); !adopted) return fail(adopted.error());
  return store;
}

// data_dir_ is built from the member db_path_, because the parameter has been moved from by then.
// That needs db_path_ to stay declared before data_dir_. For example, /srv/a/index.db gives
// /srv/a/blobs.data.
FileStoreBackend::FileStoreBackend(fs::path db_path, SqliteDb writer, FileStoreOptions options)
    : db_path_(std::move(db_path)),
      data_dir_(db_path_.parent_path() / "blobs.data"),
      options_(std::move(options)),
      writer_(std::move(writer)) {}

Result<std::unique_ptr<FileStoreBackend>> FileStoreBackend::open(fs::path db_path,
                                                                 FileStoreOptions options) {
  auto writer = SqliteDb::open(db_path);
  if (!writer) return fail(writer.error());
  std::unique_ptr<FileStoreBackend> backend(
      new FileStoreBackend(std::move(db_path), std::move(*writer), std::move(options)));
  std::error_code ec;
  // One call makes both blobs.data and its tmp directory; directories that already exist are no
  // error.
  fs::create_directories(backend->data_dir_ / "tmp", ec);
  if (ec) return fail(fs_error("creating", backend->data_dir_ / "tmp", ec));
  // The tables must exist before recovery compares rows with files.
  if (auto created = create_schema(backend->writer_, backend->db_path_); !created) {
    return fail(created.error());
  }
  if (auto recovered = backend->recover(); !recovered) return fail(recovered.error());
  return backend;
}

// The first two hex digits pick the subdirectory: a hash starting "ab3f" gives
// blobs.data/ab/ab3f... plus the extension. Callers that want only the directory pass an empty
// extension and take the parent path.
fs::path FileStoreBackend::blob_path(const Hash& hash, std::string_view extension) const {
  const std::string name = hash_to_hex(hash);
  return data_dir_ / name.substr(0, 2) / (name + std::string(extension));
}

Status FileStoreBackend::make_blob_dir(const Hash& hash) {
  const fs::path dir = blob_path(hash, "").parent_path();
  std::error_code ec;
  // True only if something was created, so the parent is synced just for a new directory. Failure
  // gives false with ec set and falls through to the check below.
  if (fs::create_directories(dir, ec)) {
    if (auto synced = sync_directory(data_dir_); !synced) return synced;
  }
  if (ec) return fail(fs_error("creating", dir, ec));
  return {};
}

// Results are ignored: a blob kept in its row has no files, and a file left without a row is
// deleted by recovery at the next open.
void FileStoreBackend::remove_files(const Hash& hash) {
  ::unlink(blob_path(hash, ".data").c_str());
  ::unlink(blob_path(hash, ".obao").c_str());
}

void FileStoreBackend::step(std::string_view name) const {
  // Calling an empty std::function would throw, and the default options leave it empty.
  if (options_.on_step) options_.on_step(name);
}

// An empty optional means no complete row, which callers keep apart from an SQL error. A partial
// blob counts as absent here.
Result<std::optional<FileStoreBackend::Row>> FileStoreBackend::complete_row(
    SqliteDb& db, const Hash& hash) const {
  auto query = db.prepare(
      "SELECT size, location, data, outboard FROM blobs WHERE hash = ?1 AND complete = 1");
  if (!query) return fail(query.error());
  auto found = query->bind(1, hash).step();
  if (!found) return fail(found.error());
  if (!*found) return std::optional<Row>();
  Row row;
  row.size = static_cast<uint64_t>(query->integer(0));
  row.location = query->integer(1);
  const auto data = query->blob(2);
  const auto outboard = query->blob(3);
  // Copied because SQLite's column memory does not outlast the statement, which ends with this
  // function.
  row.data.assign(data.begin(), data.end());
  row.outboard.assign(outboard.begin(), outboard.end());
  return std::optional<Row>(std::move(row));
}

// Takes the connection as a parameter so that an import's commit can ask on the writer while
// ordinary lookups ask on a reader.
Result<std::optional<uint64_t>> FileStoreBackend::complete_size_in(SqliteDb& db, const Hash& hash) {
  auto query = db.prepare("SELECT size FROM blobs WHERE hash = ?1 AND complete = 1");
  if (!query) return fail(query.error());
  auto found = query->bind(1, hash).step();
  if (!found) return fail(found.error());
  if (!*found) return std::optional<uint64_t>();
  return std::optional(static_cast<uint64_t>(query->integer(0)));
}

Result<std::optional<uint64_t>> FileStoreBackend::complete_size(const Hash& hash) const {
  return with_reader([&](SqliteDb& db) { return complete_size_in(db, hash); });
}

// A complete blob's row; bytes that live in files are read from them.
class FileCompleteBlob final : public CompleteBlob {
 public:
  // The backend must outlive this object, which keeps a reference to it for paths. Files are
  // opened afresh on each read, so no descriptor is held between calls.
  FileCompleteBlob(const FileStoreBackend& backend, const Hash& hash, FileStoreBackend::Row row)
      : backend_(backend), hash_(hash), row_(std::move(row)) {}

  uint64_t size() const override { return row_.size; }

  Result<std::vector<uint8_t>> read_all() const override {
    if (!(row_.location & kDataInFile)) return row_.data;
    auto file = BlobFile::open_read(backend_.blob_path(hash_, ".data"));
    if (!file) return fail(file.error());
    // Appended a piece at a time rather than zero-filled first: a large blob is touched once.
    std::vector<uint8_t> out;
    out.reserve(row_.size);
    std::vector<uint8_t> piece(std::min<uint64_t>(row_.size, kFileBuffer));
    // A blob of 2.5 MiB is read as 1 MiB, 1 MiB and 0.5 MiB; the offset then steps to 3 MiB and
    // ends the loop. For an empty blob the piece has size zero, but the loop is not entered, so
    // the zero step does no harm.
    for (uint64_t offset = 0; offset < row_.size; offset += piece.size()) {
      const auto length = std::min<uint64_t>(piece.size(), row_.size - offset);
      const std::span<uint8_t> into(piece.data(), length);
      if (auto read = file->read_at(offset, into); !read) return fail(read.error());
      out.insert(out.end(), into.begin(), into.end());
    }
    return out;
  }

  // The caller keeps offset plus out.size() within the blob.
  Status read_data(uint64_t offset, std::span<uint8_t> out) const override {
    if (row_.location & kDataInFile) {
      auto file = BlobFile::open_read(backend_.blob_path(hash_, ".data"));
      if (!file) return fail(file.error());
      return file->read_at(offset, out);
    }
    std::copy_n(row_.data.begin() + static_cast<ptrdiff_t>(offset), out.size(), out.begin());
    return {};
  }

  Status read_parent(uint64_t slot, std::span<uint8_t, kParentSize> out) const override {
    // Data and outboard each have their own location bit, so a blob may have its data in a file
    // and its outboard in the row. Slots are packed from byte zero in both places, with no header.
    if (!(row_.location & kOutboardInFile)) {
      std::copy_n(row_.outboard.begin() + static_cast<ptrdiff_t>(slot * kParentSize), kParentSize,
                  out.begin());
      return {};
    }
    auto file = BlobFile::open_read(backend_.blob_path(hash_, ".obao"));
    if (!file) return fail(file.error());
    return file->read_at(slot * kParentSize, out);
  }

 private:
  const FileStoreBackend& backend_;
  const Hash hash_;
  const FileStoreBackend::Row row_;
};

Result<std::unique_ptr<CompleteBlob>> FileStoreBackend::find_complete(const Hash& hash) const {
  auto row = with_reader([&](SqliteDb& db) { return complete_row(db, hash); });
  if (!row) return fail(row.error());
  // A null pointer reports a blob that is absent or still partial; it is not an error.
  if (!*row) return std::unique_ptr<CompleteBlob>();
  return std::unique_ptr<CompleteBlob>(
      std::make_unique<FileCompleteBlob>(*this, hash, std::move(**row)));
}

// Lists partial blobs as well as complete ones, since the query does not filter on complete.
Result<std::vector<Hash>> FileStoreBackend::blob_hashes() const {
  return with_reader([&](SqliteDb& db) -> Result<std::vector<Hash>> {
    auto all = db.prepare("SELECT hash FROM blobs");
    if (!all) return fail(all.error());
    std::vector<Hash> out;
    for (;;) {
      auto row = all->step();
      if (!row) return fail(row.error());
      if (!*row) return out;
      // A key that does not convert to a hash is skipped and does not fail the listing.
      if (const auto hash = hash_column(all->blob(0))) out.push_back(*hash);
    }
  });
}

// Opens no transaction of its own: the caller's makes both deletions take effect together. A
// complete blob has no partial row, so the second statement then matches nothing.
Status FileStoreBackend::delete_rows(const Hash& hash) {
  for (const char* sql :
       {"DELETE FROM blobs WHERE hash = ?1", "DELETE FROM partial WHERE hash = ?1"}) {
    auto del = writer_.prepare(sql);
    if (!del) return fail(del.error());
    if (auto done = del->bind(1, hash).run(); !done) return done;
  }
  return {};
}

Status FileStoreBackend::erase_blobs(std::span<const Hash> hashes) {
  auto tx = SqliteTransaction::begin(writer_);
  if (!tx) return fail(tx.error());
  for (const Hash& hash : hashes) {
    if (auto deleted = delete_rows(hash); !deleted) return deleted;
  }
  // The commit must come before the unlinking. In the other order, a crash in between would leave
  // rows naming files that are gone.
  if (auto committed = tx->commit(); !committed) return committed;
  // Files outlive their rows only until here, or until the next open if this stops half-way.
  for (const Hash& hash : hashes) remove_files(hash);
  return {};
}

// TRUNCATE copies the write-ahead log into the database and then cuts the log file to zero length.
Status FileStoreBackend::checkpoint() { return writer_.exec("PRAGMA wal_checkpoint(TRUNCATE)"); }

}  // namespace vorel::blobs
