// Hashes a blob fed in pieces of any size and produces its root hash and in-order outboard: the
// 64-byte parent between leaf k and leaf k + 1 goes to slot k. A slot's place does not depend
// on the blob's size, so a store can write each parent where it belongs as soon as it is known,
// and the same layout serves a blob that arrives out of order.
//
// Keeps one group and one chaining value per tree level, never the blob.
//
// Single-threaded object.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/blobs/tree.h"

namespace vorel::blobs {

class OutboardBuilder {
 public:
  // Receives every parent once, in no particular slot order.
  using ParentSink = std::function<void(uint64_t slot, std::span<const uint8_t, kParentSize>)>;

  explicit OutboardBuilder(ParentSink sink);

  void update(std::span<const uint8_t> data);
  // Emits the parents still open and returns the root (the blob's BLAKE3 hash). Once only.
  Hash finish();

 private:
  // A perfect subtree of `leaves` groups starting at group `start`.
  struct Subtree {
    Hash cv;
    uint64_t start;
    uint64_t leaves;
  };

  // Only called when more bytes follow the group, so nothing it merges can be the root.
  void push_group(std::span<const uint8_t> group);
  Subtree join(const Subtree& left, const Subtree& right, bool root);

  ParentSink sink_;
  std::vector<uint8_t> group_;
  uint64_t groups_done_ = 0;
  std::vector<Subtree> stack_;  // sizes strictly decreasing: at most one per level
};

struct BlobTree {
  Hash root;
  std::vector<uint8_t> outboard;  // outboard_size(data.size()) bytes
};

// The whole tree of a blob held in memory.
BlobTree build_tree(std::span<const uint8_t> data);

}  // namespace vorel::blobs
