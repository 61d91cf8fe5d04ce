// The bookkeeping of one download in progress, and the rules it keeps for every store: which
// groups and parents are present, the size claimed or verified, which writes are refused, and
// when the blob is complete. The bytes themselves live in a store's backend (store_backend.h).
//
// Value type.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/blobs/range_set.h"
#include "platform/blobs/tree.h"

namespace vorel::blobs {

struct PartialState {
  uint64_t size = 0;  // claimed until size_verified
  bool size_verified = false;
  RangeSet groups;
  RangeSet parents;

  // A complete blob seen as a download that has everything.
  static PartialState whole(uint64_t size);

  // The size is verified and every group is present.
  bool complete() const;
  // Whether every byte of [begin, end) is present; false when `end` wrapped below `begin`.
  // REQUIRES: begin != end.
  bool holds_bytes(uint64_t begin, uint64_t end) const;
  // The [begin, end) byte runs of the present groups, in order.
  std::vector<std::pair<uint64_t, uint64_t>> present_bytes() const;
  // The bytes of the present groups.
  uint64_t local_bytes() const;

  // Errors (kInvalidArgument): a slot no blob has.
  static Status check_parent(uint64_t slot);
  // Errors (kInvalidArgument): a group no blob can hold, or a short group that is not the last.
  static Status check_group(uint64_t group, uint64_t length, bool last);
  // Errors (kInvalidArgument): a group the verified size, or an empty last group, rules out.
  Status check_fit(uint64_t group, uint64_t length, bool last) const;

  void add_parent(uint64_t slot);
  // Adds a stored group. `last` verifies the size unless it was verified before; then whatever
  // lies past the verified end is dropped. Returns whether this group verified the size.
  bool add_group(uint64_t group, uint64_t length, bool last);
};

}  // namespace vorel::blobs
