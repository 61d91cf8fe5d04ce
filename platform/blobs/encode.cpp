#include "platform/blobs/encode.h"

#include <algorithm>
#include <string>
#include <vector>

namespace vorel::blobs {
namespace {

struct Encoder {
  uint64_t size;
  const RangeSet& ranges;
  const BlobReader& blob;
  const StreamWriter& write;
  std::vector<uint8_t> buffer;

  // The span [start, start + count) meets `ranges`.
  Status span(uint64_t start, uint64_t count) {
    if (count == 1) {
      buffer.resize(group_length(size, start));
      if (auto read = blob.data(start * kGroupSize, buffer); !read) return read;
      return write(buffer);
    }
    const uint64_t left = left_leaves(count);
    std::array<uint8_t, kParentSize> node;
    if (auto read = blob.parent(parent_slot(start, left), node); !read) return read;
    if (auto written = write(node); !written) return written;
    if (ranges.intersects(start, start + left)) {
      if (auto done = span(start, left); !done) return done;
    }
    if (ranges.intersects(start + left, start + count)) return span(start + left, count - left);
    return {};
  }
};

}  // namespace

Status encode_ranges(uint64_t size, const RangeSet& ranges, const BlobReader& blob,
                     const StreamWriter& write) {
  const uint64_t groups = group_count(size);
  if (!ranges.intersects(0, groups)) return {};
  Encoder encoder{size, ranges, blob, write, {}};
  encoder.buffer.reserve(std::min(size, kGroupSize));
  return encoder.span(0, groups);
}

BlobReader memory_reader(std::span<const uint8_t> data, std::span<const uint8_t> outboard) {
  return {
      [data](uint64_t offset, std::span<uint8_t> out) -> Status {
        if (offset > data.size() || out.size() > data.size() - offset) {
          return fail(Error::io("blob read past its end at " + std::to_string(offset)));
        }
        std::copy_n(data.begin() + static_cast<ptrdiff_t>(offset), out.size(), out.begin());
        return {};
      },
      [outboard](uint64_t slot, std::span<uint8_t, kParentSize> out) -> Status {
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
