// Writes the verifiable stream of some groups of a blob: walking down from the root, each
// parent on the way to a requested group (its 64 bytes, left CV then right CV) and then each
// requested group's bytes, left to right. A receiver that knows only the root hash can check
// every node before it uses it (see decode.h). No size header and no framing: the caller sends
// the size and the range set ahead of it.
//
// Sans-IO: the blob is read through the caller's functions, the stream goes to the caller's.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/base/error.h"
#include "platform/blobs/range_set.h"
#include "platform/blobs/tree.h"

namespace vorel::blobs {

struct BlobReader {
  // Fills `out` with the blob's bytes from `offset` on.
  std::function<Status(uint64_t offset, std::span<uint8_t> out)> data;
  // Fills `out` with outboard slot `slot`.
  std::function<Status(uint64_t slot, std::span<uint8_t, kParentSize> out)> parent;
};

using StreamWriter = std::function<Status(std::span<const uint8_t>)>;

// The stream of the groups of `ranges` that exist in a blob of `size` bytes, one node (a parent
// or a group) at a time, for writers that must wait between pieces. Groups past the end are not
// sent. Single-threaded object.
class RangeEncoder {
 public:
  RangeEncoder(uint64_t size, RangeSet ranges, BlobReader blob);

  // Appends the next node to `out`; false (nothing appended) once the stream is complete.
  // Errors: the reader's.
  Result<bool> next(std::vector<uint8_t>& out);

 private:
  // Subtrees still to walk, the next on top: [start, start + count) in groups.
  struct Span {
    uint64_t start;
    uint64_t count;
  };

  uint64_t size_;
  RangeSet ranges_;
  BlobReader blob_;
  std::vector<Span> pending_;
};

// The whole stream at once, through `write`; reads at most one group at a time.
Status encode_ranges(uint64_t size, const RangeSet& ranges, const BlobReader& blob,
                     const StreamWriter& write);

// A reader over a blob and outboard held in memory.
BlobReader memory_reader(std::span<const uint8_t> data, std::span<const uint8_t> outboard);

}  // namespace vorel::blobs
