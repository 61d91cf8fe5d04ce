/*
 * Serves imports, reads and tags of blobs by combining a map of unfinished downloads with a
 * backend that holds the complete ones. A read by offset or slot looks in the map first, under the
 * map's own lock, and asks the backend only when the hash is not there. Changes run under the
 * write lock, and an import commits to the backend before it drops the download it replaces, so a
 * reader that misses the map can already find the complete blob. The change notice goes out after
 * that lock is released.
 */
#include "platform/blobs/backed_store.h"

#include <string>

namespace vorel::blobs {

BackedStore::BackedStore(std::unique_ptr<StoreBackend> backend)
    : backend_(std::move(backend)), temp_tags_(TempTags::create()) {}

// Carries on past a failed flush, unlike sync(), and asks for no checkpoint.
BackedStore::~BackedStore() {
  std::lock_guard lock(write_mutex_);
  for (auto& [hash, download] : partials_) (void)flush(download);
}

// Stops at the first download that fails to record, so the checkpoint is made only after all of
// them succeeded.
Status BackedStore::sync() {
  std::lock_guard lock(write_mutex_);
  for (auto& [hash, download] : partials_) {
    if (auto flushed = flush(download); !flushed) return flushed;
  }
  return backend_->checkpoint();
}

Result<ImportResult> BackedStore::import(const ByteSource& source, BlobFormat format,
                                         Tagging tagging) {
  // Outside any lock: a long import holds up nobody.
  auto staged = backend_->stage_import(source);
  if (!staged) return fail(staged.error());
  const Hash hash = (*staged)->hash();
  ImportResult result{
      hash, (*staged)->size(), tagging == Tagging::kAutomatic ? namer_.next() : TagName(), {}};
  {
    std::lock_guard lock(write_mutex_);
    // Taken before the blob is visible, so a collection cannot slip in between.
    result.temp_tag = temp_tags_->take({hash, format});
    // Read under the same lock as the commit, so no download of this hash can begin or finish
    // between this test and forget(). If the commit fails, the download stays in the map.
    const bool replaces_partial = partials_.contains(hash);
    if (auto committed = (*staged)->commit(format, result.tag, replaces_partial); !committed) {
      return fail(committed.error());
    }
    if (replaces_partial) forget(hash);
  }
  notify_changed(hash);
  return result;
}

Result<std::vector<uint8_t>> BackedStore::read_all(const Hash& hash) const {
  auto blob = backend_->find_complete(hash);
  if (!blob) return fail(blob.error());
  if (!*blob) return fail(Error::invalid_argument("blob is not complete"));
  return (*blob)->read_all();
}

Status BackedStore::read_data(const Hash& hash, uint64_t offset, std::span<uint8_t> out) const {
  const uint64_t end = offset + out.size();
  auto absent = [&] {
    return fail(Error::invalid_argument("blob read of absent bytes at " + std::to_string(offset)));
  };
  {
    // Held through the read of the bytes, since forget() destroys the handle under this lock.
    std::lock_guard lock(partials_mutex_);
    auto it = partials_.find(hash);
    if (it != partials_.end()) {
      if (out.empty()) return {};
      if (!it->second.state.holds_bytes(offset, end)) return absent();
      return it->second.bytes->read_data(offset, out);
    }
  }
  auto blob = backend_->find_complete(hash);
  if (!blob) return fail(blob.error());
  if (!*blob) return fail(Error::invalid_argument("blob not found"));
  if (out.empty()) return {};
  // The first test catches a wrapped sum: offset 2^64 - 1 with 2 bytes gives end 1, which could
  // pass the size test alone.
  if (end < offset || end > (*blob)->size()) return absent();
  return (*blob)->read_data(offset, out);
}

Status BackedStore::read_parent(const Hash& hash, uint64_t slot,
                                std::span<uint8_t, kParentSize> out) const {
  auto absent = [&] {
    return fail(Error::invalid_argument("blob has no parent at slot " + std::to_string(slot)));
  };
  {
    std::lock_guard lock(partials_mutex_);
    auto it = partials_.find(hash);
    if (it != partials_.end()) {
      if (!it->second.state.parents.contains(slot)) return absent();
      return it->second.bytes->read_parent(slot, out);
    }
  }
  auto blob = backend_->find_complete(hash);
  if (!blob) return fail(blob.error());
  // n groups are joined by n - 1 parents, numbered from 0: with 3 groups, slot 1 passes (2 < 3)
  // and slot 2 is absent (3 >= 3).
  if (!*blob || slot + 1 >= group_count((*blob)->size())) return absent();
  return (*blob)->read_parent(slot, out);
}

BlobStatus BackedStore::status(const Hash& hash) const {
  {
    std::lock_guard lock(partials_mutex_);
    auto it = partials_.find(hash);
    if (it != partials_.end()) {
      return {BlobState::kPartial, it->second.state.size, it->second.state.size_verified};
    }
  }
  // A backend error looks the same as a blob that is not there: both give the default status.
  auto size = backend_->complete_size(hash);
  if (!size || !*size) return {};
  return {BlobState::kComplete, **size, true};
}

uint64_t BackedStore::local_bytes(const Hash& hash) const {
  {
    std::lock_guard lock(partials_mutex_);
    auto it = partials_.find(hash);
    if (it != partials_.end()) return it->second.state.local_bytes();
  }
  // status() takes partials_mutex_ itself, so the block above must have released it: one thread
  // cannot lock a std::mutex twice.
  const BlobStatus found = status(hash);
  return found.state == BlobState::kComplete ? *found.size : 0;
}

RangeSet BackedStore::present_groups(const Hash& hash) const {
  {
    std::lock_guard lock(partials_mutex_);
    auto it = partials_.find(hash);
    if (it != partials_.end()) return it->second.state.groups;
  }
  const BlobStatus found = status(hash);
  if (found.state != BlobState::kComplete) return {};
  return RangeSet::range(0, group_count(*found.size));
}

TempTag BackedStore::protect(const HashAndFormat& value) { return temp_tags_->take(value); }

Status BackedStore::set_tag(const TagName& name, const HashAndFormat& value) {
  std::lock_guard lock(write_mutex_);
  return backend_->put_tag(name, value);
}

Result<std::optional<HashAndFormat>> BackedStore::get_tag(const TagName& name) const {
  return backend_->find_tag(name);
}

Result<bool> BackedStore::delete_tag(const TagName& name) {
  std::lock_guard lock(write_mutex_);
  return backend_->erase_tag(name);
}

Result<std::vector<Tag>> BackedStore::list_tags(const TagName& prefix) const {
  return backend_->tags_in(prefix, prefix_end(prefix));
}

Result<uint64_t> BackedStore::delete_tags(const TagName& prefix) {
  std::lock_guard lock(write_mutex_);
  return backend_->erase_tags_in(prefix, prefix_end(prefix));
}

Result<std::vector<Tag>> BackedStore::list_hash_seqs() const {
  // An empty start and no end cover the whole range of tag names; the format filter then runs
  // here, in memory.
  auto tags = backend_->tags_in({}, std::nullopt);
  if (!tags) return fail(tags.error());
  std::erase_if(*tags, [](const Tag& tag) { return tag.value.format != BlobFormat::kHashSeq; });
  return tags;
}

}  // namespace vorel::blobs
