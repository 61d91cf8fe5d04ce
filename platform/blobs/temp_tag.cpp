/*
 * Counts live handles per value under one mutex: take() adds one, and a handle's release,
 * assignment or destruction takes it back through drop().
 */
#include "platform/blobs/temp_tag.h"

#include <utility>

namespace vorel::blobs {

TempTag::TempTag(TempTag&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), value_(other.value_) {}

TempTag& TempTag::operator=(TempTag&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    value_ = other.value_;
  }
  return *this;
}

TempTag::~TempTag() { release(); }

void TempTag::release() {
  // Emptying owner_ first makes a second release do nothing, while the temporary pointer keeps the
  // registry alive through drop().
  if (owner_) std::exchange(owner_, nullptr)->drop(value_);
}

TempTag TempTags::take(const HashAndFormat& value) {
  std::lock_guard lock(mutex_);
  ++counts_[value];
  return TempTag(shared_from_this(), value);
}

std::vector<HashAndFormat> TempTags::live() const {
  std::lock_guard lock(mutex_);
  std::vector<HashAndFormat> out;
  out.reserve(counts_.size());
  for (const auto& [value, count] : counts_) out.push_back(value);
  return out;
}

void TempTags::drop(const HashAndFormat& value) {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(value);
  // Erasing at zero matters, because live() lists each key without looking at its count.
  if (it != counts_.end() && --it->second == 0) counts_.erase(it);
}

}  // namespace vorel::blobs
