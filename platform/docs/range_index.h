// An ordered set of positions, each with its entry's item hash, that answers "how many items
// and what XOR of their hashes lie in [lo, hi)" in logarithmic time, for reconciliation to
// compare ranges without reading them.
//
// A treap: every node keeps the count and the XOR of its subtree, so a range is the difference
// of two prefixes, each read on one walk from the root. The XOR of no items is 32 zero bytes.
//
// A single-threaded value.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/docs/position.h"

namespace vorel::docs {

struct RangeSummary {
  Hash fingerprint{};
  uint64_t count = 0;

  bool operator==(const RangeSummary&) const = default;
};

class RangeIndex {
 public:
  // False when the position is already present.
  bool insert(const Position& position, const Hash& item_hash);
  // False when the position is absent.
  bool erase(const Position& position);

  size_t size() const;
  // The items below `bound`.
  RangeSummary below(const Bound& bound) const;
  // The number of items below `position`.
  size_t rank(const Position& position) const;
  RangeSummary summary(const Position& lo, const Bound& hi) const;
  // The position with `rank` items below it; `rank` < size().
  const Position& select(size_t rank) const;

 private:
  struct Node {
    Position position;
    Hash hash{};
    Hash subtree_xor{};
    uint32_t count = 1;
    uint32_t priority = 0;
    int32_t left = -1;
    int32_t right = -1;
  };

  RangeSummary below(const Position* position) const;
  void pull(int32_t n);
  std::pair<int32_t, int32_t> split(int32_t t, const Position& position);
  int32_t merge(int32_t a, int32_t b);
  int32_t insert_below(int32_t t, int32_t n);
  int32_t erase_from(int32_t t, const Position& position, bool& erased);
  uint32_t next_priority();

  std::vector<Node> nodes_;
  std::vector<int32_t> free_;
  int32_t root_ = -1;
  uint64_t rng_ = 0x9e3779b97f4a7c15ull;
};

}  // namespace vorel::docs
