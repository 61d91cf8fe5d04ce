#include "platform/blobs/partial_state.h"

#include <algorithm>
#include <string>

namespace vorel::blobs {
namespace {

RangeSet one(uint64_t index) { return RangeSet::range(index, index + 1); }

}  // namespace

PartialState PartialState::whole(uint64_t size) {
  return {size, true, RangeSet::range(0, group_count(size)),
          RangeSet::range(0, group_count(size) - 1)};
}

bool PartialState::complete() const {
  return size_verified && RangeSet::range(0, group_count(size)).subtract(groups).empty();
}

bool PartialState::holds_bytes(uint64_t begin, uint64_t end) const {
  if (end < begin || (size_verified && end > size)) return false;
  // Every group but a verified last one is whole, so covering groups means covering bytes.
  return RangeSet::range(begin / kGroupSize, (end - 1) / kGroupSize + 1).subtract(groups).empty();
}

std::vector<std::pair<uint64_t, uint64_t>> PartialState::present_bytes() const {
  // Present ranges are always closed, since they are built from single groups.
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  const auto& b = groups.boundaries();
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    const uint64_t end = b[i + 1] * kGroupSize;
    // Every stored group is whole except a verified last one.
    runs.emplace_back(b[i] * kGroupSize, size_verified ? std::min(end, size) : end);
  }
  return runs;
}

uint64_t PartialState::local_bytes() const {
  uint64_t total = 0;
  for (const auto& [begin, end] : present_bytes()) total += end - begin;
  return total;
}

Status PartialState::check_parent(uint64_t slot) {
  if (slot >= group_count(kMaxBlobSize) - 1) {
    return fail(Error::invalid_argument("parent slot past the largest blob"));
  }
  return {};
}

Status PartialState::check_group(uint64_t group, uint64_t length, bool last) {
  if (length > kGroupSize || (!last && length != kGroupSize) ||
      group >= group_count(kMaxBlobSize)) {
    return fail(Error::invalid_argument("group " + std::to_string(group) + " of " +
                                        std::to_string(length) + " bytes cannot be stored"));
  }
  return {};
}

Status PartialState::check_fit(uint64_t group, uint64_t length, bool last) const {
  const uint64_t offset = group * kGroupSize;
  if ((last && length == 0 && group != 0) ||
      (size_verified && (group >= group_count(size) || (last && offset + length != size)))) {
    return fail(Error::invalid_argument("group " + std::to_string(group) +
                                        " does not fit the verified size"));
  }
  return {};
}

void PartialState::add_parent(uint64_t slot) { parents = parents.union_with(one(slot)); }

bool PartialState::add_group(uint64_t group, uint64_t length, bool last) {
  groups = groups.union_with(one(group));
  if (!last || size_verified) return false;
  size = group * kGroupSize + length;
  size_verified = true;
  // Anything beyond the verified end came from a false size and cannot belong to this blob.
  const uint64_t count = group_count(size);
  groups = groups.intersect(RangeSet::range(0, count));
  parents = parents.intersect(RangeSet::range(0, count - 1));
  return true;
}

}  // namespace vorel::blobs
