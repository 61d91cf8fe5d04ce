/*
 * Produces the stream that RangeDecoder checks, walking the same tree depth first with a stack of
 * subtrees. Each call to next pops one subtree and appends either its group or its parent node,
 * then pushes the children that hold requested groups. encode_ranges drives this loop into a
 * writer, and memory_reader supplies the nodes from two spans.
 */
#include "platform/blobs/encode.h"

#include <algorithm>
#include <string>
#include <vector>

namespace vorel::blobs {
RangeEncoder::RangeEncoder(uint64_t size, RangeSet ranges, BlobReader blob)
    : size_(size), ranges_(std::move(ranges)), blob_(std::move(blob)) {
  const uint64_t groups = group_count(size_);
  if (ranges_.intersects(0, groups)) pending_.push_back({0, groups});
}

Result<bool> RangeEncoder::next(std::vector<uint8_t>& out) {
  if (pending_.empty()) return false;
  const Span span = pending_.back();
  pending_.pop_back();
  // `out` may already hold earlier nodes; this marks where the new one starts, and where to cut
  // back if the read fails.
  const size_t at = out.size();
  if (span.count == 1) {
    out.resize(at + group_length(size_, span.start));
    const std::span<uint8_t> group(out.data() + at, out.size() - at);
    if (auto read = blob_.data(span.start * kGroupSize, group); !read) {
      // Drops the unfilled bytes. The subtree is already popped, so an error ends the walk: a
      // further call would continue after the gap.
      out.resize(at);
      return fail(read.error());
    }
    return true;
  }
  const uint64_t left = left_leaves(span.count);
  out.resize(at + kParentSize);
  if (auto read = blob_.parent(parent_slot(span.start, left),
                               std::span<uint8_t, kParentSize>(out.data() + at, kParentSize));
      !read) {
    out.resize(at);
    return fail(read.error());
  }
  // Right first, so that the left subtree is walked next.
  if (ranges_.intersects(span.start + left, span.start + span.count)) {
    pending_.push_back({span.start + left, span.count - left});
  }
  // These tests must match those in RangeDecoder::take_parent, or the two sides would disagree on
  // which node comes next.
  if (ranges_.intersects(span.start, span.start + left)) pending_.push_back({span.start, left});
  return true;
}

Status encode_ranges(uint64_t size, const RangeSet& ranges, const BlobReader& blob,
                     const StreamWriter& write) {
  RangeEncoder encoder(size, ranges, blob);
  std::vector<uint8_t> node;
  node.reserve(std::min(size, kGroupSize));
  for (;;) {
    // Clearing keeps the capacity, so one buffer serves the whole stream; the writer must be done
    // with the bytes when it returns.
    node.clear();
    auto more = encoder.next(node);
    if (!more) return fail(more.error());
    if (!*more) return {};
    if (auto written = write(node); !written) return written;
  }
}

// The lambdas capture spans, not copies, so both buffers must outlive the reader.
BlobReader memory_reader(std::span<const uint8_t> data, std::span<const uint8_t> outboard) {
  return {
      [data](uint64_t offset, std::span<uint8_t> out) -> Status {
        // Subtracting avoids overflow in offset + size, and testing the offset first keeps the
        // subtraction from wrapping: 20 bytes at 90 of 100 fail because 20 > 10.
        if (offset > data.size() || out.size() > data.size() - offset) {
          return fail(Error::io("blob read past its end at " + std::to_string(offset)));
        }
        std::copy_n(data.begin() + static_cast<ptrdiff_t>(offset), out.size(), out.begin());
        return {};
      },
      [outboard](uint64_t slot, std::span<uint8_t, kParentSize> out) -> Status {
        // Division rounds down, so a partial slot at the end does not count: 130 bytes hold slots
        // 0 and 1.
        if (slot >= outboard.size() / kParentSize) {
          return fail(Error::io("outboard has no slot " + std::to_string(slot)));
        }
        std::copy_n(outboard.begin() + static_cast<ptrdiff_t>(slot * kParentSize), kParentSize,
                    out.begin());
        return {};
      },
  };
}

}  // namespace vorel::blobs
