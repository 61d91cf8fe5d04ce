// Temporary tags: keep a blob from garbage collection while a handle is alive, without leaving a
// trace once the process is gone. The counts live beside the store, not in it, so a handle may
// outlive the store that made it.
//
// Thread-safe; a TempTag handle itself is a single-owner value.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/blobs/hash_format.h"

namespace vorel::blobs {

class TempTags;

class TempTag {
 public:
  TempTag() = default;
  TempTag(TempTag&& other) noexcept;
  TempTag& operator=(TempTag&& other) noexcept;
  TempTag(const TempTag&) = delete;
  TempTag& operator=(const TempTag&) = delete;
  ~TempTag();

  const HashAndFormat& value() const { return value_; }
  // False for a default-made or moved-from handle.
  bool active() const { return owner_ != nullptr; }
  void release();

 private:
  friend class TempTags;
  TempTag(std::shared_ptr<TempTags> owner, const HashAndFormat& value)
      : owner_(std::move(owner)), value_(value) {}

  std::shared_ptr<TempTags> owner_;
  HashAndFormat value_{};
};

class TempTags : public std::enable_shared_from_this<TempTags> {
 public:
  static std::shared_ptr<TempTags> create() { return std::shared_ptr<TempTags>(new TempTags()); }

  TempTag take(const HashAndFormat& value);
  // Every value with at least one live handle.
  std::vector<HashAndFormat> live() const;

 private:
  friend class TempTag;
  TempTags() = default;
  void drop(const HashAndFormat& value);

  mutable std::mutex mutex_;
  std::map<HashAndFormat, uint64_t> counts_;
};

}  // namespace vorel::blobs
