/*
 * Answers set questions by counting boundaries: an odd number at or below a group means it is
 * inside. The private constructor checks nothing, so whatever builds a set has to deliver strictly
 * increasing boundaries itself. Union, intersection and difference share one sweep in combine and
 * differ just in the membership rule they pass; encode and decode carry the same boundary list
 * over the wire.
 */
#include "platform/blobs/range_set.h"

#include <algorithm>
#include <string>

#include "platform/blobs/varint.h"

namespace vorel::blobs {

RangeSet RangeSet::range(uint64_t begin, uint64_t end) {
  if (begin >= end) return {};
  return RangeSet({begin, end});
}

RangeSet RangeSet::from(uint64_t begin) { return RangeSet({begin}); }

Result<RangeSet> RangeSet::from_boundaries(std::vector<uint64_t> boundaries) {
  // greater_equal makes a repeated boundary fail as well as a falling one. The limits that decode
  // puts on count and value are not applied here.
  if (std::adjacent_find(boundaries.begin(), boundaries.end(), std::greater_equal<>()) !=
      boundaries.end()) {
    return fail(Error::invalid_argument("range set boundaries must be strictly increasing"));
  }
  return RangeSet(std::move(boundaries));
}

bool RangeSet::contains(uint64_t group) const {
  // upper_bound steps past a boundary equal to `group`, so starts are inside and ends outside: in
  // {2, 5}, group 2 has one boundary behind it and is in, group 5 has two and is out.
  const auto after = std::upper_bound(boundaries_.begin(), boundaries_.end(), group);
  return (after - boundaries_.begin()) % 2 == 1;
}

bool RangeSet::intersects(uint64_t begin, uint64_t end) const {
  const auto after = std::upper_bound(boundaries_.begin(), boundaries_.end(), begin);
  if ((after - boundaries_.begin()) % 2 == 1) return true;
  // Outside at `begin`: the next boundary, if any, starts a range.
  return after != boundaries_.end() && *after < end;
}

RangeSet RangeSet::complement() const {
  std::vector<uint64_t> out;
  out.reserve(boundaries_.size() + 1);
  // Complementing flips membership at 0 and leaves the later boundaries alone: {2, 5} becomes {0,
  // 2, 5}, {0, 5} becomes {5}, and the empty set becomes {0}, which is everything.
  if (boundaries_.empty() || boundaries_.front() != 0) out.push_back(0);
  out.insert(out.end(), boundaries_.begin() + (!boundaries_.empty() && boundaries_.front() == 0),
             boundaries_.end());
  return RangeSet(std::move(out));
}

template <typename Op>
RangeSet RangeSet::combine(const RangeSet& other, Op op) const {
  // Membership only changes at a boundary of either set; below all of them both are empty.
  std::vector<uint64_t> points;
  std::merge(boundaries_.begin(), boundaries_.end(), other.boundaries_.begin(),
             other.boundaries_.end(), std::back_inserter(points));
  // A boundary found in both sets comes out of the merge twice; it must be tested once.
  points.erase(std::unique(points.begin(), points.end()), points.end());
  std::vector<uint64_t> out;
  bool inside = false;
  for (const uint64_t point : points) {
    const bool now = op(contains(point), other.contains(point));
    // Recording changes alone joins touching ranges: {0, 4} united with {4, 8} is still inside at
    // 4, giving {0, 8}. Subtracting {2, 4} from {0, 8} changes at all four points, giving {0, 2,
    // 4, 8}.
    if (now != inside) out.push_back(point);
    inside = now;
  }
  return RangeSet(std::move(out));
}

RangeSet RangeSet::union_with(const RangeSet& other) const {
  return combine(other, [](bool a, bool b) { return a || b; });
}

RangeSet RangeSet::intersect(const RangeSet& other) const {
  return combine(other, [](bool a, bool b) { return a && b; });
}

RangeSet RangeSet::subtract(const RangeSet& other) const {
  return combine(other, [](bool a, bool b) { return a && !b; });
}

void RangeSet::encode(std::vector<uint8_t>& out) const {
  put_varint(out, boundaries_.size());
  for (const uint64_t boundary : boundaries_) put_varint(out, boundary);
}

Result<RangeSet> RangeSet::decode(std::span<const uint8_t>& in) {
  // Parsing runs on a copy, so a failed decode leaves the caller's `in` where it was.
  std::span<const uint8_t> rest = in;
  auto count = get_varint(rest);
  if (!count) return fail(Error::protocol("range set: " + count.error().message()));
  // Every boundary takes at least one byte: a count the input cannot hold is refused before
  // anything is sized from it.
  if (*count > kMaxBoundaries || *count > rest.size()) {
    return fail(Error::protocol("range set: " + std::to_string(*count) + " boundaries announced"));
  }
  std::vector<uint64_t> boundaries;
  for (uint64_t i = 0; i < *count; ++i) {
    auto boundary = get_varint(rest);
    if (!boundary) return fail(Error::protocol("range set: " + boundary.error().message()));
    // kMaxBoundary itself passes, since a range that takes in the last possible group ends exactly
    // there.
    if (*boundary > kMaxBoundary) return fail(Error::protocol("range set: boundary too large"));
    // Checked here rather than through from_boundaries, so that bad input from a peer is reported
    // as a protocol error.
    if (!boundaries.empty() && *boundary <= boundaries.back()) {
      return fail(Error::protocol("range set: boundaries not strictly increasing"));
    }
    boundaries.push_back(*boundary);
  }
  in = rest;
  return RangeSet(std::move(boundaries));
}

}  // namespace vorel::blobs
