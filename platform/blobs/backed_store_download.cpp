// BackedStore's downloads: a partial blob begun under a claimed size, filled with verified
// parents and groups, recorded by its backend at most every kSyncEvery bytes, and completed once
// its size is verified and every group is present.
#include <string>

#include "platform/blobs/backed_store.h"

namespace vorel::blobs {
namespace {

// Bounds what a crash can cost a download: at most this much is fetched again.
constexpr uint64_t kSyncEvery = 4 * 1024 * 1024;

}  // namespace

// Finished downloads are listed first and completed after the loop: finish() erases from partials_
// and takes partials_mutex_, so calling it inside would break the iteration and lock the mutex
// twice.
Status BackedStore::adopt(std::vector<RecoveredPartial> partials) {
  std::lock_guard lock(write_mutex_);
  std::vector<Hash> finished;
  {
    std::lock_guard partials_lock(partials_mutex_);
    for (RecoveredPartial& partial : partials) {
      if (partial.state.complete()) finished.push_back(partial.hash);
      partials_.emplace(partial.hash, Download{std::move(partial.state), std::move(partial.bytes)});
    }
  }
  for (const Hash& hash : finished) {
    if (auto done = finish(hash, partials_.at(hash)); !done) return done;
  }
  return {};
}

Status BackedStore::begin_partial(const Hash& hash, uint64_t claimed_size) {
  if (claimed_size > kMaxBlobSize) {
    return fail(Error::invalid_argument("claimed size larger than 2^48 bytes"));
  }
  // A lambda, so that write_mutex_ is released before notify_changed() is called.
  auto begun = [&]() -> Status {
    std::lock_guard lock(write_mutex_);
    auto it = partials_.find(hash);
    if (it != partials_.end()) {
      std::lock_guard partials_lock(partials_mutex_);
      // A verified size outranks a later claim, while an unverified one gives way: claims of 100
      // and then 200 leave 200.
      if (!it->second.state.size_verified) it->second.state.size = claimed_size;
      it->second.dirty = true;
      return {};
    }
    auto complete = backend_->complete_size(hash);
    if (!complete) return fail(complete.error());
    if (complete->has_value()) return {};
    auto bytes = backend_->begin_partial(hash, claimed_size);
    if (!bytes) return fail(bytes.error());
    std::lock_guard partials_lock(partials_mutex_);
    partials_.emplace(hash, Download{{.size = claimed_size}, std::move(*bytes)});
    return {};
  }();
  if (!begun) return begun;
  notify_changed(hash);
  return {};
}

Status BackedStore::put_parent(const Hash& hash, uint64_t slot,
                               std::span<const uint8_t, kParentSize> node) {
  std::lock_guard lock(write_mutex_);
  auto it = partials_.find(hash);
  if (it == partials_.end()) {
    auto complete = backend_->complete_size(hash);
    // A late parent for a blob completed meanwhile is accepted and dropped.
    if (complete && complete->has_value()) return {};
    return fail(Error::invalid_argument("no partial blob for this parent"));
  }
  if (auto fits = PartialState::check_parent(slot); !fits) return fits;
  Download& download = it->second;
  if (download.state.complete()) return {};
  // Written before the slot is added, so a reader that sees the slot finds its bytes. The write
  // holds only write_mutex_, so reads go on meanwhile.
  if (auto written = download.bytes->write_parent(slot, node); !written) return written;
  std::lock_guard partials_lock(partials_mutex_);
  download.state.add_parent(slot);
  download.dirty = true;
  return {};
}

Status BackedStore::put_group(const Hash& hash, uint64_t group, std::span<const uint8_t> bytes,
                              bool last) {
  bool changed = false;
  Status stored;
  {
    std::lock_guard lock(write_mutex_);
    stored = store_group(hash, group, bytes, last, changed);
  }
  // `changed` covers a group that was stored although a later step, such as the flush, failed:
  // readers can already see it, so the notice still goes out.
  if (stored || changed) notify_changed(hash);
  return stored;
}

Status BackedStore::store_group(const Hash& hash, uint64_t group, std::span<const uint8_t> bytes,
                                bool last, bool& changed) {
  auto it = partials_.find(hash);
  if (it == partials_.end()) {
    auto complete = backend_->complete_size(hash);
    if (!complete) return fail(complete.error());
    if (!*complete) return fail(Error::invalid_argument("no partial blob for this group"));
  }
  if (auto fits = PartialState::check_group(group, bytes.size(), last); !fits) return fits;
  // The blob is already complete: the group had to pass the same check_group() as any other and is
  // then ignored.
  if (it == partials_.end()) return {};
  Download& download = it->second;
  if (download.state.complete()) return {};
  if (auto fits = download.state.check_fit(group, bytes.size(), last); !fits) return fits;
  if (auto written = download.bytes->write_group(group * kGroupSize, bytes); !written) {
    return written;
  }
  bool verified = false;
  {
    std::lock_guard partials_lock(partials_mutex_);
    verified = download.state.add_group(group, bytes.size(), last);
  }
  changed = true;
  // These two fields change under write_mutex_ alone, as no read looks at them.
  download.dirty = true;
  download.unsynced_bytes += bytes.size();
  // The cut comes before finish() or flush(), so the backend completes or records bytes already
  // cut to the verified size.
  if (verified) {
    if (auto cut = download.bytes->cut_to(download.state.size); !cut) return cut;
  }
  if (download.state.complete()) return finish(hash, download);
  // Counts the group bytes since the last record: 4,194,304 or more trigger a flush, while parents
  // add nothing to the count.
  if (download.unsynced_bytes >= kSyncEvery) return flush(download);
  return {};
}

Status BackedStore::flush(Download& download) {
  if (!download.dirty) return {};
  if (auto recorded = download.bytes->record(download.state); !recorded) return recorded;
  // Reset only after the record succeeded, so a failed one is tried again at the next flush.
  download.unsynced_bytes = 0;
  download.dirty = false;
  return {};
}

Status BackedStore::finish(const Hash& hash, Download& download) {
  // Completed in the backend before it leaves the map, so a reader that misses the map finds the
  // blob. `download` dangles once forget() returns.
  if (auto completed = download.bytes->complete(download.state.size); !completed) {
    return completed;
  }
  forget(hash);
  return {};
}

// REQUIRES: write_mutex_ held and partials_mutex_ not held, as it is taken here. An unknown hash
// is no error.
void BackedStore::forget(const Hash& hash) {
  std::lock_guard partials_lock(partials_mutex_);
  partials_.erase(hash);
}

}  // namespace vorel::blobs
