// The hash tree of a blob, with a 16 KiB chunk group as its leaf instead of BLAKE3's 1 KiB chunk.
// Parents above the groups are BLAKE3's own, so the root is the blob's plain BLAKE3 hash while
// the stored and transferred tree is 16 times smaller. The group size is fixed by the transfer
// protocol: both ends must cut the same leaves.
//
// Pure functions; any thread.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vorel::blobs {

using Hash = std::array<uint8_t, 32>;

inline constexpr uint64_t kChunkSize = 1024;
inline constexpr uint64_t kChunksPerGroup = 16;
inline constexpr uint64_t kGroupSize = kChunkSize * kChunksPerGroup;
// A parent node as stored and sent: left CV then right CV.
inline constexpr uint64_t kParentSize = 64;
// Larger sizes are refused from peers; also keeps every group count well inside u64 arithmetic.
inline constexpr uint64_t kMaxBlobSize = uint64_t{1} << 48;

// Number of leaves: the empty blob still has one (empty) group.
constexpr uint64_t group_count(uint64_t size) {
  return size == 0 ? 1 : (size + kGroupSize - 1) / kGroupSize;
}

// Bytes of group `group` in a blob of `size`. REQUIRES: group < group_count(size).
constexpr uint64_t group_length(uint64_t size, uint64_t group) {
  const uint64_t start = group * kGroupSize;
  return size - start < kGroupSize ? size - start : kGroupSize;
}

// One parent between each pair of neighbouring leaves; slot k sits between leaf k and k + 1.
constexpr uint64_t outboard_size(uint64_t size) { return kParentSize * (group_count(size) - 1); }

// Leaves in the left child of a span of `count` > 1 leaves: the largest power of two below it.
constexpr uint64_t left_leaves(uint64_t count) { return std::bit_floor(count - 1); }

// The parent of the span starting at leaf `start` with `left` leaves on its left sits between
// the left child's last leaf and the right child's first.
constexpr uint64_t parent_slot(uint64_t start, uint64_t left) { return start + left - 1; }

// Chaining value of group `group`, whose bytes are `data`; `root` when it is the only group.
// Full non-root groups take the SIMD batch.
Hash group_cv(std::span<const uint8_t> data, uint64_t group, bool root);

Hash parent_cv(std::span<const uint8_t, 32> left, std::span<const uint8_t, 32> right, bool root);

// `parent_cv` of a stored 64-byte parent node.
Hash parent_cv(std::span<const uint8_t, kParentSize> node, bool root);

}  // namespace vorel::blobs
