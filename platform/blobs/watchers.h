// Change notification for a store's blobs: whoever waits for a blob (an observer, a caller
// waiting for completion) registers a callback for its hash and the store rings it after every
// change it commits to that blob.
//
// Callbacks run on the thread that made the change, after the change is visible, outside the
// registry's lock; they must be short (wake a waiter, not do the work).
// Thread-safe; a BlobWatch handle is a single-owner value.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/blobs/tree.h"

namespace vorel::blobs {

class BlobWatchers;

// Unregisters its callback when dropped.
class BlobWatch {
 public:
  BlobWatch() = default;
  BlobWatch(BlobWatch&&) noexcept = default;
  BlobWatch& operator=(BlobWatch&& other) noexcept;
  BlobWatch(const BlobWatch&) = delete;
  ~BlobWatch();

 private:
  friend class BlobWatchers;
  BlobWatch(std::weak_ptr<BlobWatchers> owner, uint64_t id) : owner_(std::move(owner)), id_(id) {}

  std::weak_ptr<BlobWatchers> owner_;
  uint64_t id_ = 0;
};

class BlobWatchers : public std::enable_shared_from_this<BlobWatchers> {
 public:
  static std::shared_ptr<BlobWatchers> create() {
    return std::shared_ptr<BlobWatchers>(new BlobWatchers());
  }

  [[nodiscard]] BlobWatch watch(const Hash& hash, std::function<void()> on_change);
  void notify(const Hash& hash) const;

 private:
  friend class BlobWatch;
  BlobWatchers() = default;
  void remove(uint64_t id);

  struct Entry {
    Hash hash;
    std::shared_ptr<const std::function<void()>> callback;
  };

  mutable std::mutex mutex_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, Entry> entries_;
};

}  // namespace vorel::blobs
