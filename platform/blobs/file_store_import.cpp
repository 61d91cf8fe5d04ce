// The file store's imports: the source is streamed outside any lock, into the row while it fits
// and into temporary files beyond that; the files are synced, renamed into place and their
// directory synced before one transaction writes the row (and the tag) that names them.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <string>

#include "platform/blobs/file_store_backend.h"
#include "platform/blobs/file_store_schema.h"
#include "platform/blobs/import_stream.h"

namespace vorel::blobs {
namespace {

namespace fs = std::filesystem;
using sqlite::SqliteTransaction;

// Rows hold what fits a page or two; anything larger is a file, so rows stay cheap to copy.
constexpr uint64_t kInlineMax = 16 * 1024;

// Unique across threads and processes sharing the directory.
std::string temp_name() {
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  return std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
         std::to_string(random());
}

}  // namespace

// The temporary files of one import; whatever was not renamed into place goes with it.
class FileStagedImport final : public StagedImport {
 public:
  explicit FileStagedImport(FileStoreBackend& backend) : backend_(backend) {}

  ~FileStagedImport() override {
    for (BlobFile* file : {&data_file_, &outboard_file_}) {
      if (file->is_open()) ::unlink(file->path().c_str());
    }
  }

  const Hash& hash() const override { return hash_; }
  uint64_t size() const override { return size_; }

  // Streams `source` in, then makes the temporary files durable.
  Status stream(const ByteSource& source);
  Status commit(BlobFormat format, const TagName& tag, bool replaces_partial) override;

 private:
  Status take_data(std::span<const uint8_t> piece);
  Status take_parent(uint64_t slot, std::span<const uint8_t, kParentSize> node);
  Status write_rows(BlobFormat format, const TagName& tag, bool replace, int64_t location);

  FileStoreBackend& backend_;
  Hash hash_{};
  uint64_t size_ = 0;
  std::vector<uint8_t> data_;      // the whole blob, while it fits in a row
  std::vector<uint8_t> outboard_;  // likewise
  BlobFile data_file_;
  BlobFile outboard_file_;
};

Status FileStagedImport::take_parent(uint64_t slot, std::span<const uint8_t, kParentSize> node) {
  const uint64_t offset = slot * kParentSize;
  if (!outboard_file_.is_open() && offset + kParentSize <= kInlineMax) {
    if (outboard_.size() < offset + kParentSize) outboard_.resize(offset + kParentSize);
    std::copy(node.begin(), node.end(), outboard_.begin() + static_cast<ptrdiff_t>(offset));
    return {};
  }
  if (!outboard_file_.is_open()) {
    auto opened = BlobFile::open(backend_.data_dir_ / "tmp" / (temp_name() + ".obao"), false);
    if (!opened) return fail(opened.error());
    outboard_file_ = std::move(*opened);
    auto moved = outboard_file_.write_at(0, outboard_);
    outboard_.clear();
    if (!moved) return moved;
  }
  return outboard_file_.write_at(offset, node);
}

Status FileStagedImport::take_data(std::span<const uint8_t> piece) {
  if (!data_file_.is_open() && size_ + piece.size() <= kInlineMax) {
    data_.insert(data_.end(), piece.begin(), piece.end());
  } else {
    if (!data_file_.is_open()) {
      auto opened = BlobFile::open(backend_.data_dir_ / "tmp" / (temp_name() + ".data"), false);
      if (!opened) return fail(opened.error());
      data_file_ = std::move(*opened);
      if (auto written = data_file_.write_at(0, data_); !written) return written;
      data_.clear();
    }
    if (auto written = data_file_.write_at(size_, piece); !written) return written;
    data_file_.start_writeback(size_, piece.size());
  }
  size_ += piece.size();
  return {};
}

Status FileStagedImport::stream(const ByteSource& source) {
  auto streamed = stream_import(
      source, kFileBuffer, [this](std::span<const uint8_t> piece) { return take_data(piece); },
      [this](uint64_t slot, std::span<const uint8_t, kParentSize> node) {
        return take_parent(slot, node);
      });
  if (!streamed) return fail(streamed.error());
  hash_ = streamed->hash;
  outboard_.resize(outboard_file_.is_open() ? 0 : outboard_size(size_));
  backend_.step("tmp-written");
  for (const BlobFile* file : {&data_file_, &outboard_file_}) {
    if (!file->is_open()) continue;
    if (auto synced = file->sync_data(); !synced) return synced;
  }
  backend_.step("tmp-synced");
  return {};
}

Status FileStagedImport::commit(BlobFormat format, const TagName& tag, bool replaces_partial) {
  auto existing = FileStoreBackend::complete_size_in(backend_.writer_, hash_);
  if (!existing) return fail(existing.error());
  const bool replace = !existing->has_value();
  const int64_t location =
      (data_file_.is_open() ? kDataInFile : 0) | (outboard_file_.is_open() ? kOutboardInFile : 0);

  if (replace && location != 0) {
    if (auto made = backend_.make_blob_dir(hash_); !made) return made;
    // A partial blob of the same hash is replaced whole: its bytes can only be the same.
    for (auto [file, extension] :
         {std::pair{&data_file_, ".data"}, std::pair{&outboard_file_, ".obao"}}) {
      if (!file->is_open()) continue;
      const fs::path target = backend_.blob_path(hash_, extension);
      if (::rename(file->path().c_str(), target.c_str()) != 0) {
        return fail(file_error("renaming", file->path(), errno));
      }
      *file = BlobFile();
    }
    if (auto synced = sync_directory(backend_.blob_path(hash_, "").parent_path()); !synced) {
      return synced;
    }
    backend_.step("renamed");
  }

  if (auto written = write_rows(format, tag, replace, location); !written) {
    if (replace && !replaces_partial) backend_.remove_files(hash_);
    return written;
  }
  backend_.step("committed");

  if (replace && replaces_partial) {
    // Files the new row does not name are the partial blob's leftovers.
    if (!(location & kDataInFile)) ::unlink(backend_.blob_path(hash_, ".data").c_str());
    if (!(location & kOutboardInFile)) ::unlink(backend_.blob_path(hash_, ".obao").c_str());
  }
  return {};
}

Status FileStagedImport::write_rows(BlobFormat format, const TagName& tag, bool replace,
                                    int64_t location) {
  sqlite::SqliteDb& writer = backend_.writer_;
  auto tx = SqliteTransaction::begin(writer);
  if (!tx) return fail(tx.error());
  if (replace) {
    auto row = writer.prepare("INSERT OR REPLACE INTO blobs VALUES(?1, ?2, 1, 1, ?3, ?4, ?5)");
    if (!row) return fail(row.error());
    row->bind(1, hash_).bind(2, static_cast<int64_t>(size_)).bind(5, location);
    if (location & kDataInFile) {
      row->bind_null(3);
    } else {
      row->bind(3, data_);
    }
    if (location & kOutboardInFile) {
      row->bind_null(4);
    } else {
      row->bind(4, outboard_);
    }
    if (auto done = row->run(); !done) return done;
    auto partial = writer.prepare("DELETE FROM partial WHERE hash = ?1");
    if (!partial) return fail(partial.error());
    if (auto done = partial->bind(1, hash_).run(); !done) return done;
  }
  if (!tag.empty()) {
    if (auto tagged = backend_.insert_tag(tag, {hash_, format}); !tagged) return tagged;
  }
  return tx->commit();
}

Result<std::unique_ptr<StagedImport>> FileStoreBackend::stage_import(const ByteSource& source) {
  auto staged = std::make_unique<FileStagedImport>(*this);
  if (auto streamed = staged->stream(source); !streamed) return fail(streamed.error());
  return std::unique_ptr<StagedImport>(std::move(staged));
}

}  // namespace vorel::blobs
