/*
 * Keeps callbacks by id under a mutex, and lets each handle remove its own entry through a weak
 * pointer, so a handle may outlive the registry.
 */
#include "platform/blobs/watchers.h"

#include <vector>

namespace vorel::blobs {

BlobWatch& BlobWatch::operator=(BlobWatch&& other) noexcept {
  if (this != &other) {
    // The old registration must go before its id is overwritten, or nothing could remove it.
    if (auto owner = owner_.lock()) owner->remove(id_);
    owner_ = std::move(other.owner_);
    id_ = other.id_;
    other.owner_.reset();
  }
  return *this;
}

BlobWatch::~BlobWatch() {
  if (auto owner = owner_.lock()) owner->remove(id_);
}

BlobWatch BlobWatchers::watch(const Hash& hash, std::function<void()> on_change) {
  std::lock_guard lock(mutex_);
  const uint64_t id = next_id_++;
  entries_.emplace(id, Entry{hash, std::make_shared<const std::function<void()>>(
                                       std::move(on_change))});
  return BlobWatch(weak_from_this(), id);
}

void BlobWatchers::notify(const Hash& hash) const {
  // Calling after the lock is released lets a callback add or drop watches without deadlock. The
  // shared pointers keep each callback alive, so one may still run just after its watch is
  // removed.
  std::vector<std::shared_ptr<const std::function<void()>>> due;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : entries_) {
      if (entry.hash == hash) due.push_back(entry.callback);
    }
  }
  for (const auto& callback : due) (*callback)();
}

void BlobWatchers::remove(uint64_t id) {
  std::lock_guard lock(mutex_);
  entries_.erase(id);
}

}  // namespace vorel::blobs
