// The file store's downloads: every partial blob has its two files from the start, and its row
// claims only groups whose bytes were synced first.
#include "platform/blobs/file_store_backend.h"
#include "platform/blobs/file_store_schema.h"

namespace vorel::blobs {
namespace {

using sqlite::SqliteTransaction;

// How much a download writes before the disk is asked to start on it, so that the sync that
// makes a batch durable finds most of it written already.
constexpr uint64_t kWritebackEvery = 1 << 20;

}  // namespace

// One download's two open files and the rows that track them. Groups and parents are written
// straight to their final offsets without touching the database; record then publishes progress,
// and complete turns the same row into a complete blob. The files carry their final names from the
// start, so completion renames nothing. record and complete use the shared writer connection, so
// the store must serialise them.
class FilePartialBytes final : public PartialBytes {
 public:
  FilePartialBytes(FileStoreBackend& backend, const Hash& hash, BlobFile data, BlobFile outboard)
      : backend_(backend), hash_(hash), data_(std::move(data)), outboard_(std::move(outboard)) {}

  Status write_group(uint64_t offset, std::span<const uint8_t> bytes) override {
    if (auto written = data_.write_at(offset, bytes); !written) return written;
    backend_.step("group-written");
    unsynced_bytes_ += bytes.size();
    // True when this write brought the total to or past a multiple of kWritebackEvery. With writes
    // of 16384 bytes, the 64th makes 1048576, remainder 0, and triggers; the 65th leaves 16384,
    // which is not below 16384, and does not.
    if (unsynced_bytes_ % kWritebackEvery < bytes.size()) {
      // Only a head start: durability comes from the syncs in record and complete.
      data_.start_writeback(0, 0);
      outboard_.start_writeback(0, 0);
    }
    return {};
  }

  // Parent bytes are not added to unsynced_bytes_, so data alone paces the writeback of both
  // files.
  Status write_parent(uint64_t slot, std::span<const uint8_t, kParentSize> node) override {
    return outboard_.write_at(slot * kParentSize, node);
  }

  // The outboard is cut to the length that belongs to the new data size, so the two files keep
  // matching.
  Status cut_to(uint64_t size) override {
    if (auto cut = data_.truncate(size); !cut) return cut;
    return outboard_.truncate(outboard_size(size));
  }

  Status record(const PartialState& state) override {
    // The bytes first: the database must never claim a group the disk may not have.
    if (auto synced = data_.sync_data(); !synced) return synced;
    if (auto synced = outboard_.sync_data(); !synced) return synced;
    backend_.step("groups-synced");
    sqlite::SqliteDb& writer = backend_.writer_;
    auto tx = SqliteTransaction::begin(writer);
    if (!tx) return fail(tx.error());
    // The size is written again each time because begin_partial stored only a claimed one. This
    // update and the next share a transaction, so size and range sets cannot disagree on disk.
    auto row = writer.prepare("UPDATE blobs SET size = ?2, size_verified = ?3 WHERE hash = ?1");
    if (!row) return fail(row.error());
    if (auto done = row->bind(1, hash_)
                        .bind(2, static_cast<int64_t>(state.size))
                        .bind(3, int64_t{state.size_verified})
                        .run();
        !done) {
      return done;
    }
    // The stored sets are replaced, not merged, so state must hold everything present so far, not
    // just what is new.
    auto sets = writer.prepare("UPDATE partial SET groups = ?2, parents = ?3 WHERE hash = ?1");
    if (!sets) return fail(sets.error());
    if (auto done = sets->bind(1, hash_)
                        .bind(2, range_set_column(state.groups))
                        .bind(3, range_set_column(state.parents))
                        .run();
        !done) {
      return done;
    }
    if (auto committed = tx->commit(); !committed) return committed;
    backend_.step("partial-committed");
    // Reached only after the commit; a failed record leaves the count running.
    unsynced_bytes_ = 0;
    return {};
  }

  Status complete(uint64_t size) override {
    // Groups written since the last record are not yet durable, so both files are synced again
    // before the row calls the blob complete.
    if (auto synced = data_.sync_data(); !synced) return synced;
    if (auto synced = outboard_.sync_data(); !synced) return synced;
    sqlite::SqliteDb& writer = backend_.writer_;
    auto tx = SqliteTransaction::begin(writer);
    if (!tx) return fail(tx.error());
    // The location column is left alone, so even a small downloaded blob stays in its files.
    auto row = writer.prepare(
        "UPDATE blobs SET size = ?2, size_verified = 1, complete = 1 WHERE hash = ?1");
    if (!row) return fail(row.error());
    if (auto done = row->bind(1, hash_).bind(2, static_cast<int64_t>(size)).run(); !done) {
      return done;
    }
    auto sets = writer.prepare("DELETE FROM partial WHERE hash = ?1");
    if (!sets) return fail(sets.error());
    if (auto done = sets->bind(1, hash_).run(); !done) return done;
    // From this commit on, lookups that ask for complete = 1 find the blob.
    if (auto committed = tx->commit(); !committed) return committed;
    backend_.step("completed");
    return {};
  }

  Status read_data(uint64_t offset, std::span<uint8_t> out) const override {
    return data_.read_at(offset, out);
  }

  Status read_parent(uint64_t slot, std::span<uint8_t, kParentSize> out) const override {
    return outboard_.read_at(slot * kParentSize, out);
  }

 private:
  FileStoreBackend& backend_;
  const Hash hash_;
  BlobFile data_;
  BlobFile outboard_;
  // Written since the last record; paces the writeback.
  uint64_t unsynced_bytes_ = 0;
};

// FilePartialBytes is defined only in this source file, so the backend's other sources create one
// through here.
std::unique_ptr<PartialBytes> FileStoreBackend::partial_bytes(const Hash& hash, BlobFile data,
                                                              BlobFile outboard) {
  return std::make_unique<FilePartialBytes>(*this, hash, std::move(data), std::move(outboard));
}

// Works in the order directory, files, directory sync, rows. A failure after the data file is
// opened removes both files, so no file is left without a row.
Result<std::unique_ptr<PartialBytes>> FileStoreBackend::begin_partial(const Hash& hash,
                                                                      uint64_t claimed_size) {
  if (auto made = make_blob_dir(hash); !made) return fail(made.error());
  auto data = BlobFile::open(blob_path(hash, ".data"), false);
  if (!data) return fail(data.error());
  auto outboard = BlobFile::open(blob_path(hash, ".obao"), false);
  if (!outboard) {
    remove_files(hash);
    return fail(outboard.error());
  }

  // A lambda, so that every failure inside it reaches the single cleanup below.
  auto write_rows = [&]() -> Status {
    // Makes the new file names durable before a row refers to them.
    if (auto synced = sync_directory(blob_path(hash, "").parent_path()); !synced) return synced;
    auto tx = SqliteTransaction::begin(writer_);
    if (!tx) return fail(tx.error());
    // The zeros mark the size as unverified and the blob as incomplete, and the NULLs stand for
    // the data and outboard held in files. REPLACE overwrites a row already there for this hash.
    auto row = writer_.prepare("INSERT OR REPLACE INTO blobs VALUES(?1, ?2, 0, 0, NULL, NULL, ?3)");
    if (!row) return fail(row.error());
    if (auto done = row->bind(1, hash)
                        .bind(2, static_cast<int64_t>(claimed_size))
                        .bind(3, kDataInFile | kOutboardInFile)
                        .run();
        !done) {
      return done;
    }
    // Parameter 2 is used twice: groups and parents both start as the same empty set.
    auto sets = writer_.prepare("INSERT OR REPLACE INTO partial VALUES(?1, ?2, ?2)");
    if (!sets) return fail(sets.error());
    if (auto done = sets->bind(1, hash).bind(2, range_set_column({})).run(); !done) return done;
    return tx->commit();
  };
  if (auto written = write_rows(); !written) {
    remove_files(hash);
    return fail(written.error());
  }
  return partial_bytes(hash, std::move(*data), std::move(*outboard));
}

}  // namespace vorel::blobs
