/*
 * Verifies a blob stream by walking the hash tree depth first, with a stack of the nodes still
 * expected. feed gathers bytes until the top node is complete, then advance pops it and passes it
 * to take_parent, which pushes the children, or to take_group, which reports the verified data.
 * Parents wait in a side list until a group below them verifies. A failed node or event handler
 * ends in failed, which stores the error for later calls.
 */
#include "platform/blobs/decode.h"

#include <algorithm>
#include <string>

namespace vorel::blobs {

Result<RangeDecoder> RangeDecoder::create(const Hash& root, uint64_t claimed_size, RangeSet ranges,
                                          DecodeEvents events) {
  if (claimed_size > kMaxBlobSize) {
    return fail(Error::protocol("blob size " + std::to_string(claimed_size) + " too large"));
  }
  return RangeDecoder(root, claimed_size, std::move(ranges), std::move(events));
}

RangeDecoder::RangeDecoder(const Hash& root, uint64_t size, RangeSet ranges, DecodeEvents events)
    : size_(size), ranges_(std::move(ranges)), events_(std::move(events)) {
  const uint64_t groups = group_count(size);
  // When no requested group exists in the blob, nothing is pending and the stream is complete from
  // the start.
  if (ranges_.intersects(0, groups)) pending_.push_back({0, groups, root, true});
  // The buffer is sized by the constant, never by the sender's size.
  buffer_.resize(kGroupSize);
}

// Needs a nonempty stack; both callers in feed run inside its loop, which ensures that.
uint64_t RangeDecoder::needed() const {
  const Node& node = pending_.back();
  return node.count == 1 ? group_length(size_, node.start) : kParentSize;
}

Result<size_t> RangeDecoder::feed(std::span<const uint8_t> bytes) {
  if (error_) return fail(*error_);
  size_t used = 0;
  // An empty group needs no bytes: the loop verifies it even when none come.
  while (!pending_.empty()) {
    // Never takes more than the node lacks: a parent needing 64 bytes with 40 buffered takes 24 of
    // 100 offered and leaves 76 for the nodes after it.
    const size_t take = std::min<size_t>(needed() - buffered_, bytes.size() - used);
    std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(used), take,
                buffer_.begin() + static_cast<ptrdiff_t>(buffered_));
    buffered_ += take;
    used += take;
    // The input ran out inside a node; the part received stays in buffer_ for the next call.
    if (buffered_ < needed()) break;
    if (auto step = advance(); !step) return fail(step.error());
  }
  return used;
}

Status RangeDecoder::finish() {
  // Feeding nothing returns any stored error and gives a pending empty group, which needs no
  // bytes, its chance to verify.
  if (auto fed = feed({}); !fed) return fail(fed.error());
  if (pending_.empty()) return {};
  const Node& node = pending_.back();
  return failed(Error::protocol(
      "blob stream ended early: " +
      (node.count == 1 ? "group " + std::to_string(node.start)
                       : "the parent of slot " +
                             std::to_string(parent_slot(node.start, left_leaves(node.count)))) +
      " is incomplete"));
}

Status RangeDecoder::advance() {
  // Copied because take_parent pushes onto the same vector, which could overwrite or move the
  // popped element.
  const Node node = pending_.back();
  pending_.pop_back();
  buffered_ = 0;
  return node.count == 1 ? take_group(node) : take_parent(node);
}

Status RangeDecoder::take_parent(const Node& node) {
  const std::span<const uint8_t, kParentSize> bytes(buffer_.data(), kParentSize);
  const uint64_t left = left_leaves(node.count);
  const uint64_t slot = parent_slot(node.start, left);
  if (parent_cv(bytes, node.root) != node.expected) {
    return failed(Error::protocol("blob stream: parent of slot " + std::to_string(slot) +
                                  " does not verify"));
  }
  Hash left_cv;
  Hash right_cv;
  std::copy_n(bytes.begin(), 32, left_cv.begin());
  std::copy_n(bytes.begin() + 32, 32, right_cv.begin());
  // Right first, so that the left child is on top and comes next in the stream.
  if (ranges_.intersects(node.start + left, node.start + node.count)) {
    pending_.push_back({node.start + left, node.count - left, right_cv, false});
  }
  // The sender leaves out a subtree without requested groups, so expecting one would misread the
  // following bytes. The node itself intersected the ranges, so at least one child is pushed.
  if (ranges_.intersects(node.start, node.start + left)) {
    pending_.push_back({node.start, left, left_cv, false});
  }
  auto& kept = unconfirmed_.emplace_back(slot, std::array<uint8_t, kParentSize>{});
  std::copy(bytes.begin(), bytes.end(), kept.second.begin());
  return {};
}

Status RangeDecoder::take_group(const Node& node) {
  const std::span<const uint8_t> bytes(buffer_.data(), group_length(size_, node.start));
  if (group_cv(bytes, node.start, node.root) != node.expected) {
    return failed(
        Error::protocol("blob stream: group " + std::to_string(node.start) + " does not verify"));
  }
  // The last group's CV covers its length, and so the size.
  if (node.start + 1 == group_count(size_)) size_verified_ = true;
  // The list runs from the root downwards, so a handler receives each parent before the ones
  // beneath it, and all of them before the group.
  for (const auto& [slot, parent] : unconfirmed_) {
    if (!events_.parent) break;
    if (auto handled = events_.parent(slot, parent); !handled) return failed(handled.error());
  }
  unconfirmed_.clear();
  if (events_.group) {
    if (auto handled = events_.group(node.start, bytes); !handled) return failed(handled.error());
  }
  return {};
}

// Clearing the stack alone would look like completion; done() also tests error_, so a failed
// decoder does not report success.
Status RangeDecoder::failed(Error error) {
  error_ = error;
  pending_.clear();
  unconfirmed_.clear();
  return fail(std::move(error));
}

}  // namespace vorel::blobs
