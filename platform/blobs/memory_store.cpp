/*
 * Keeps blobs and tags in two maps under one mutex and hands out objects for reading, importing
 * and downloading. An import is hashed into a private blob without the lock and enters the map on
 * commit, while a download's blob is in the map from begin_partial and is marked complete there.
 * Blobs are shared by pointer, so a handle keeps its bytes after the entry is erased or replaced.
 * Staged imports and partials refer back to the backend and must not outlive it.
 */
#include "platform/blobs/memory_store.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "platform/blobs/import_stream.h"
#include "platform/blobs/paged_bytes.h"

namespace vorel::blobs {
namespace {

// A blob's bytes, partial or complete. A complete blob's never change again, so whoever holds
// one may read it without the lock.
struct MemoryBlob {
  // Set under the mutex after the last write; a reader that sees it true under the same mutex also
  // sees all the bytes written before.
  bool complete = false;
  PagedBytes data;                // grows as groups arrive, never moved
  std::vector<uint8_t> outboard;  // grows as parents arrive
};

// The store's rules read only what is present; the check keeps a slip an error, not a stray read.
Status read_range(const std::vector<uint8_t>& from, uint64_t offset, std::span<uint8_t> out) {
  // Subtracting avoids a sum that could wrap. With 100 bytes held, 20 bytes at offset 90 fail
  // because only 10 remain.
  if (offset > from.size() || out.size() > from.size() - offset) {
    return fail(Error::invalid_argument("read past the bytes held"));
  }
  std::copy_n(from.begin() + static_cast<ptrdiff_t>(offset), out.size(), out.begin());
  return {};
}

Status read_range(const PagedBytes& from, uint64_t offset, std::span<uint8_t> out) {
  if (!from.read(offset, out)) return fail(Error::invalid_argument("read past the bytes held"));
  return {};
}

void write_range(std::vector<uint8_t>& to, uint64_t offset, std::span<const uint8_t> bytes) {
  // Only ever grows. If slot 3 arrives first, room is made for four nodes and the first three stay
  // zero until they are written.
  if (to.size() < offset + bytes.size()) to.resize(offset + bytes.size());
  std::copy(bytes.begin(), bytes.end(), to.begin() + static_cast<ptrdiff_t>(offset));
}

class MemoryBackend final : public StoreBackend {
 public:
  Result<std::optional<uint64_t>> complete_size(const Hash& hash) const override {
    std::lock_guard lock(mutex_);
    auto it = blobs_.find(hash);
    // A partial blob is answered like an unknown one.
    if (it == blobs_.end() || !it->second->complete) return std::optional<uint64_t>();
    return std::optional<uint64_t>(it->second->data.size());
  }

  Result<std::unique_ptr<CompleteBlob>> find_complete(const Hash& hash) const override;

  Result<std::vector<Hash>> blob_hashes() const override {
    std::lock_guard lock(mutex_);
    std::vector<Hash> out;
    // Partial blobs are listed too, unlike in complete_size and find_complete.
    for (const auto& [hash, blob] : blobs_) out.push_back(hash);
    return out;
  }

  Result<std::unique_ptr<StagedImport>> stage_import(const ByteSource& source) override;
  Result<std::unique_ptr<PartialBytes>> begin_partial(const Hash& hash,
                                                      uint64_t claimed_size) override;

  Status erase_blobs(std::span<const Hash> hashes) override {
    std::lock_guard lock(mutex_);
    // Drops the map's pointer only. A download still running on the blob goes on writing to bytes
    // that can no longer be found by hash; unknown hashes are ignored.
    for (const Hash& hash : hashes) blobs_.erase(hash);
    return {};
  }

  Status checkpoint() override { return {}; }

  Status put_tag(const TagName& name, const HashAndFormat& value) override {
    std::lock_guard lock(mutex_);
    tags_[name] = value;
    return {};
  }

  Result<std::optional<HashAndFormat>> find_tag(const TagName& name) const override {
    std::lock_guard lock(mutex_);
    auto it = tags_.find(name);
    if (it == tags_.end()) return std::optional<HashAndFormat>();
    return std::optional(it->second);
  }

  Result<bool> erase_tag(const TagName& name) override {
    std::lock_guard lock(mutex_);
    return tags_.erase(name) > 0;
  }

  Result<std::vector<Tag>> tags_in(const TagName& from,
                                   const std::optional<TagName>& to) const override {
    std::lock_guard lock(mutex_);
    std::vector<Tag> out;
    auto [begin, end] = run(from, to);
    for (auto it = begin; it != end; ++it) out.push_back({it->first, it->second});
    return out;
  }

  Result<uint64_t> erase_tags_in(const TagName& from, const std::optional<TagName>& to) override {
    std::lock_guard lock(mutex_);
    auto [begin, end] = run(from, to);
    // Counted before the erase, which invalidates the iterators and returns no count.
    const auto count = static_cast<uint64_t>(std::distance(begin, end));
    tags_.erase(begin, end);
    return count;
  }

 private:
  // Both take mutex_ themselves for their writes, and a staged import also enters its blob and tag
  // directly into the maps.
  friend class MemoryStaged;
  friend class MemoryPartial;

  using Tags = std::map<TagName, HashAndFormat>;

  // The caller holds mutex_ for as long as it uses the iterators. Both ends use lower_bound, so
  // `to` itself stays out: of tags a, b and c, the run from a to c is a and b.
  std::pair<Tags::const_iterator, Tags::const_iterator> run(
      const TagName& from, const std::optional<TagName>& to) const {
    return {tags_.lower_bound(from), to ? tags_.lower_bound(*to) : tags_.end()};
  }

  mutable std::mutex mutex_;
  std::map<Hash, std::shared_ptr<MemoryBlob>> blobs_;
  Tags tags_;
};

// Reads take no lock. That rests on find_complete creating this only for a blob it saw complete
// under the mutex.
class MemoryComplete final : public CompleteBlob {
 public:
  explicit MemoryComplete(std::shared_ptr<const MemoryBlob> blob) : blob_(std::move(blob)) {}

  uint64_t size() const override { return blob_->data.size(); }
  Result<std::vector<uint8_t>> read_all() const override { return blob_->data.to_vector(); }
  Status read_data(uint64_t offset, std::span<uint8_t> out) const override {
    return read_range(blob_->data, offset, out);
  }
  Status read_parent(uint64_t slot, std::span<uint8_t, kParentSize> out) const override {
    return read_range(blob_->outboard, slot * kParentSize, out);
  }

 private:
  std::shared_ptr<const MemoryBlob> blob_;
};

class MemoryPartial final : public PartialBytes {
 public:
  MemoryPartial(MemoryBackend& backend, std::shared_ptr<MemoryBlob> blob)
      : backend_(backend), blob_(std::move(blob)) {}

  Status write_group(uint64_t offset, std::span<const uint8_t> bytes) override {
    std::lock_guard lock(backend_.mutex_);
    blob_->data.write(offset, bytes);
    return {};
  }

  Status write_parent(uint64_t slot, std::span<const uint8_t, kParentSize> node) override {
    std::lock_guard lock(backend_.mutex_);
    write_range(blob_->outboard, slot * kParentSize, node);
    return {};
  }

  Status cut_to(uint64_t size) override {
    std::lock_guard lock(backend_.mutex_);
    blob_->data.resize(size);
    // The outboard is only shortened here; one that is still too short grows through write_parent,
    // and complete sets its final length.
    if (blob_->outboard.size() > outboard_size(size)) blob_->outboard.resize(outboard_size(size));
    return {};
  }

  // Nothing here outlives the process, so there is nothing to make durable.
  Status record(const PartialState&) override { return {}; }

  // Checks nothing itself: every group and parent must be written first, because complete_size
  // reports the data's length as it stands and readers stop locking from here on.
  Status complete(uint64_t size) override {
    std::lock_guard lock(backend_.mutex_);
    blob_->outboard.resize(outboard_size(size));
    blob_->complete = true;
    return {};
  }

  // Unlike MemoryComplete this takes the lock, since the blob may still be growing.
  Status read_data(uint64_t offset, std::span<uint8_t> out) const override {
    std::lock_guard lock(backend_.mutex_);
    return read_range(blob_->data, offset, out);
  }

  Status read_parent(uint64_t slot, std::span<uint8_t, kParentSize> out) const override {
    std::lock_guard lock(backend_.mutex_);
    return read_range(blob_->outboard, slot * kParentSize, out);
  }

 private:
  MemoryBackend& backend_;
  std::shared_ptr<MemoryBlob> blob_;
};

class MemoryStaged final : public StagedImport {
 public:
  MemoryStaged(MemoryBackend& backend, StreamedBlob streamed, MemoryBlob blob)
      : backend_(backend), streamed_(streamed), blob_(std::move(blob)) {}

  const Hash& hash() const override { return streamed_.hash; }
  uint64_t size() const override { return streamed_.size; }

  // Moves the staged bytes out, so it can be called only once. The last argument has no effect in
  // memory.
  Status commit(BlobFormat format, const TagName& tag, bool) override {
    std::lock_guard lock(backend_.mutex_);
    auto& held = backend_.blobs_[streamed_.hash];
    // A complete blob already held is kept, as the same hash means the same content. A partial one
    // is replaced, and its MemoryPartial goes on with the old bytes.
    if (!held || !held->complete) held = std::make_shared<MemoryBlob>(std::move(blob_));
    // Done under the same lock as the insertion, so no other thread finds the blob before its tag
    // is set. An empty name means no tag.
    if (!tag.empty()) backend_.tags_[tag] = {streamed_.hash, format};
    return {};
  }

 private:
  MemoryBackend& backend_;
  StreamedBlob streamed_;
  MemoryBlob blob_;
};

Result<std::unique_ptr<CompleteBlob>> MemoryBackend::find_complete(const Hash& hash) const {
  std::lock_guard lock(mutex_);
  auto it = blobs_.find(hash);
  if (it == blobs_.end() || !it->second->complete) return std::unique_ptr<CompleteBlob>();
  return std::unique_ptr<CompleteBlob>(std::make_unique<MemoryComplete>(it->second));
}

// Runs without the mutex, so a slow source holds up no other caller. If the stream fails, the
// private blob is simply dropped.
Result<std::unique_ptr<StagedImport>> MemoryBackend::stage_import(const ByteSource& source) {
  // Marked complete from the start, since nothing else can see the blob until a fully read import
  // is committed.
  MemoryBlob blob{.complete = true};
  auto streamed = stream_import(
      source, kGroupSize,
      [&](std::span<const uint8_t> piece) {
        blob.data.append(piece);
        return Status{};
      },
      [&](uint64_t slot, std::span<const uint8_t, kParentSize> node) {
        write_range(blob.outboard, slot * kParentSize, node);
        return Status{};
      });
  if (!streamed) return fail(streamed.error());
  // write_range grows the outboard only as far as the highest slot written; this gives it the
  // exact length for the final size.
  blob.outboard.resize(outboard_size(streamed->size));
  return std::unique_ptr<StagedImport>(
      std::make_unique<MemoryStaged>(*this, *streamed, std::move(blob)));
}

// Starts from an empty blob whatever the hash held before; handles given out earlier keep the old
// bytes. The claimed size is not needed, as storage grows with the writes.
Result<std::unique_ptr<PartialBytes>> MemoryBackend::begin_partial(const Hash& hash, uint64_t) {
  std::lock_guard lock(mutex_);
  auto& held = blobs_[hash];
  held = std::make_shared<MemoryBlob>();
  // The map and the handle share one blob, so complete() on the handle is what makes the map's
  // entry visible to find_complete.
  return std::unique_ptr<PartialBytes>(std::make_unique<MemoryPartial>(*this, held));
}

}  // namespace

// The backend type is local to this file, so it is reached only through the StoreBackend
// interface.
MemoryStore::MemoryStore() : BackedStore(std::make_unique<MemoryBackend>()) {}

}  // namespace vorel::blobs
