/*
 * Turns a byte stream into a root hash and its parents, using one pending group and a stack of
 * finished subtrees. update cuts the stream into groups and hands one to push_group once later
 * bytes exist; push_group hashes it and merges equal-sized neighbours through join, which gives
 * the parent to the sink. finish hashes the group held back and joins it with what the stack still
 * holds.
 */
#include "platform/blobs/outboard.h"

#include <algorithm>
#include <cstring>

namespace vorel::blobs {

OutboardBuilder::OutboardBuilder(ParentSink sink) : sink_(std::move(sink)) {
  group_.reserve(kGroupSize);
}

void OutboardBuilder::update(std::span<const uint8_t> data) {
  while (!data.empty()) {
    // A full group waits until more bytes come: it may be the blob's last, which finish has to
    // hash, possibly as the root.
    if (group_.size() == kGroupSize) {
      push_group(group_);
      group_.clear();
    }
    // Whole groups that more bytes follow are hashed in place, without the copy.
    while (group_.empty() && data.size() > kGroupSize) {
      push_group(data.first(kGroupSize));
      data = data.subspan(kGroupSize);
    }
    const size_t take = std::min<size_t>(kGroupSize - group_.size(), data.size());
    group_.insert(group_.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(take));
    data = data.subspan(take);
  }
}

void OutboardBuilder::push_group(std::span<const uint8_t> group) {
  stack_.push_back({group_cv(group, groups_done_, false), groups_done_, 1});
  ++groups_done_;
  // Works like binary carries: three groups leave sizes 2, 1 on the stack; a fourth makes 2, 1, 1,
  // which folds to 2, 2 and then to 4.
  while (stack_.size() >= 2 && stack_[stack_.size() - 2].leaves == stack_.back().leaves) {
    const Subtree right = stack_.back();
    stack_.pop_back();
    stack_.back() = join(stack_.back(), right, false);
  }
}

OutboardBuilder::Subtree OutboardBuilder::join(const Subtree& left, const Subtree& right,
                                               bool root) {
  std::array<uint8_t, kParentSize> node;
  std::memcpy(node.data(), left.cv.data(), 32);
  std::memcpy(node.data() + 32, right.cv.data(), 32);
  sink_(parent_slot(left.start, left.leaves), node);
  return {parent_cv(node, root), left.start, left.leaves + right.leaves};
}

Hash OutboardBuilder::finish() {
  // The blob, perhaps empty, fits in one group: its hash is the root and no parent is emitted.
  if (groups_done_ == 0) return group_cv(group_, 0, true);
  // The tail group and the perfect subtrees left of it fold right to left, which is exactly
  // where BLAKE3 puts the parents of an input's right edge.
  Subtree right{group_cv(group_, groups_done_, false), groups_done_, 1};
  while (!stack_.empty()) {
    const Subtree left = stack_.back();
    stack_.pop_back();
    // Just the join that empties the stack is the root. With seven groups the stack holds 4, 2:
    // the tail joins 2, then that 3 joins 4 as root.
    right = join(left, right, stack_.empty());
  }
  return right.cv;
}

BlobTree build_tree(std::span<const uint8_t> data) {
  BlobTree tree;
  tree.outboard.resize(outboard_size(data.size()));
  OutboardBuilder builder([&](uint64_t slot, std::span<const uint8_t, kParentSize> node) {
    std::copy(node.begin(), node.end(),
              tree.outboard.begin() + static_cast<ptrdiff_t>(slot * kParentSize));
  });
  builder.update(data);
  tree.root = builder.finish();
  return tree;
}

}  // namespace vorel::blobs
