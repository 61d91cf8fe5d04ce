/*
 * Wraps the raw-pointer hash routines of group_tree.h in spans and Hash values, choosing the one
 * for full groups where it applies.
 */
#include "platform/blobs/tree.h"

#include "platform/blobs/group_tree.h"

namespace vorel::blobs {

Hash group_cv(std::span<const uint8_t> data, uint64_t group, bool root) {
  Hash out;
  const uint64_t first_chunk = group * kChunksPerGroup;
  // A full group that is the whole blob still takes the general call, the only one here that
  // accepts `root`.
  if (data.size() == kGroupSize && !root) {
    vorel_blobs_full_group_cv(data.data(), first_chunk, out.data());
  } else {
    vorel_blobs_subtree_cv(data.data(), data.size(), first_chunk, root, out.data());
  }
  return out;
}

Hash parent_cv(std::span<const uint8_t, 32> left, std::span<const uint8_t, 32> right, bool root) {
  Hash out;
  vorel_blobs_parent_cv(left.data(), right.data(), root, out.data());
  return out;
}

Hash parent_cv(std::span<const uint8_t, kParentSize> node, bool root) {
  return parent_cv(node.first<32>(), node.last<32>(), root);
}

}  // namespace vorel::blobs
