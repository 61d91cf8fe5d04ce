// A set of group ranges: which leaves of a blob a request asks for, a response carries, or a
// store holds. Kept as strictly increasing boundaries b0 < b1 < ...: pairs [b0, b1), [b2, b3), ...
// are in the set, and an odd count leaves the last range open to the end of any blob. That is
// also the wire form (a varint count, then each boundary as a varint), so requests for "from
// here on" need not know the size.
//
// Value type.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/base/error.h"
#include "platform/blobs/tree.h"

namespace vorel::blobs {

class RangeSet {
 public:
  // No boundary decoded from a peer may exceed the group count of the largest accepted blob.
  static constexpr uint64_t kMaxBoundary = group_count(kMaxBlobSize);
  // A request fits in 64 KiB, so no honest set has more boundaries than that.
  static constexpr uint64_t kMaxBoundaries = 64 * 1024;

  RangeSet() = default;

  static RangeSet all() { return from(0); }
  // [begin, end); empty when begin >= end.
  static RangeSet range(uint64_t begin, uint64_t end);
  // [begin, infinity).
  static RangeSet from(uint64_t begin);
  // Fails unless strictly increasing.
  static Result<RangeSet> from_boundaries(std::vector<uint64_t> boundaries);

  bool empty() const { return boundaries_.empty(); }
  bool contains(uint64_t group) const;
  // Whether any group of [begin, end) is in the set. REQUIRES: begin < end.
  bool intersects(uint64_t begin, uint64_t end) const;

  RangeSet complement() const;
  RangeSet union_with(const RangeSet& other) const;
  RangeSet intersect(const RangeSet& other) const;
  RangeSet subtract(const RangeSet& other) const;

  const std::vector<uint64_t>& boundaries() const { return boundaries_; }

  void encode(std::vector<uint8_t>& out) const;
  // Decodes one set from the front of `in` and advances `in` past it.
  static Result<RangeSet> decode(std::span<const uint8_t>& in);

  bool operator==(const RangeSet&) const = default;

 private:
  explicit RangeSet(std::vector<uint64_t> boundaries) : boundaries_(std::move(boundaries)) {}

  template <typename Op>
  RangeSet combine(const RangeSet& other, Op op) const;

  std::vector<uint64_t> boundaries_;
};

}  // namespace vorel::blobs
