/*
 * Keeps a randomized search tree in a vector, its nodes linked by index, with -1 for no node and a
 * list of freed slots for reuse. Insertion and removal walk down by position, reshape the tree
 * through split and merge, and bring counts and XORs up to date on the way back. The queries trust
 * those totals, so a change of links has to be followed by a pull or an equal adjustment, children
 * before parents.
 */
#include "platform/docs/range_index.h"

namespace vorel::docs {
namespace {

// XOR undoes itself, so the same call adds a hash to a total and, in summary(), takes one out.
void xor_into(Hash& acc, const Hash& h) {
  for (size_t i = 0; i < acc.size(); ++i) acc[i] ^= h[i];
}

}  // namespace

// A xorshift step, which never leaves a zero state, so the seed must not be zero. The seed is
// fixed: the same sequence of insertions and removals builds the same tree.
uint32_t RangeIndex::next_priority() {
  rng_ ^= rng_ << 13;
  rng_ ^= rng_ >> 7;
  rng_ ^= rng_ << 17;
  return static_cast<uint32_t>(rng_ >> 32);
}

void RangeIndex::pull(int32_t n) {
  Node& node = nodes_[static_cast<size_t>(n)];
  node.count = 1;
  node.subtree_xor = node.hash;
  for (int32_t child : {node.left, node.right}) {
    if (child < 0) continue;
    const Node& c = nodes_[static_cast<size_t>(child)];
    node.count += c.count;
    xor_into(node.subtree_xor, c.subtree_xor);
  }
}

// Returns the positions below `position` and the rest, an equal one going to the right: 1, 3, 5
// split at 3 gives {1} and {3, 5}.
std::pair<int32_t, int32_t> RangeIndex::split(int32_t t, const Position& position) {
  if (t < 0) return {-1, -1};
  Node& node = nodes_[static_cast<size_t>(t)];
  if (node.position < position) {
    auto [l, r] = split(node.right, position);
    nodes_[static_cast<size_t>(t)].right = l;
    pull(t);
    return {t, r};
  }
  auto [l, r] = split(node.left, position);
  nodes_[static_cast<size_t>(t)].left = r;
  pull(t);
  return {l, t};
}

// Everything in `a` must lie below everything in `b`: only priorities are compared, to choose the
// root, and positions are taken to be in order.
int32_t RangeIndex::merge(int32_t a, int32_t b) {
  if (a < 0) return b;
  if (b < 0) return a;
  if (nodes_[static_cast<size_t>(a)].priority > nodes_[static_cast<size_t>(b)].priority) {
    const int32_t r = merge(nodes_[static_cast<size_t>(a)].right, b);
    nodes_[static_cast<size_t>(a)].right = r;
    pull(a);
    return a;
  }
  const int32_t l = merge(a, nodes_[static_cast<size_t>(b)].left);
  nodes_[static_cast<size_t>(b)].left = l;
  pull(b);
  return b;
}

bool RangeIndex::insert(const Position& position, const Hash& item_hash) {
  // Duplicates are ruled out before anything changes, because insert_below() does not look for an
  // equal position and would add a second one.
  for (int32_t t = root_; t >= 0;) {
    const Node& node = nodes_[static_cast<size_t>(t)];
    const auto c = position <=> node.position;
    if (c == 0) return false;
    t = c < 0 ? node.left : node.right;
  }
  int32_t n;
  if (!free_.empty()) {
    n = free_.back();
    free_.pop_back();
  } else {
    n = static_cast<int32_t>(nodes_.size());
    nodes_.emplace_back();
  }
  // Taken only once the slot exists: emplace_back may move the nodes and leave earlier references
  // dangling.
  Node& node = nodes_[static_cast<size_t>(n)];
  node.position = position;
  node.hash = item_hash;
  node.left = node.right = -1;
  node.priority = next_priority();
  pull(n);
  root_ = insert_below(root_, n);
  return true;
}

// Only the subtree the new node takes over is split; above it, each node on the way down gains
// the one item, so a bulk load costs one walk per insertion.
int32_t RangeIndex::insert_below(int32_t t, int32_t n) {
  if (t < 0) return n;
  if (nodes_[static_cast<size_t>(t)].priority < nodes_[static_cast<size_t>(n)].priority) {
    auto [l, r] = split(t, nodes_[static_cast<size_t>(n)].position);
    nodes_[static_cast<size_t>(n)].left = l;
    nodes_[static_cast<size_t>(n)].right = r;
    pull(n);
    return n;
  }
  if (nodes_[static_cast<size_t>(n)].position < nodes_[static_cast<size_t>(t)].position) {
    const int32_t l = insert_below(nodes_[static_cast<size_t>(t)].left, n);
    nodes_[static_cast<size_t>(t)].left = l;
  } else {
    const int32_t r = insert_below(nodes_[static_cast<size_t>(t)].right, n);
    nodes_[static_cast<size_t>(t)].right = r;
  }
  // One item came in beneath, so the totals are adjusted by it without reading the children.
  Node& node = nodes_[static_cast<size_t>(t)];
  node.count += 1;
  xor_into(node.subtree_xor, nodes_[static_cast<size_t>(n)].hash);
  return t;
}

int32_t RangeIndex::erase_from(int32_t t, const Position& position, bool& erased) {
  if (t < 0) return t;
  Node& node = nodes_[static_cast<size_t>(t)];
  const auto c = position <=> node.position;
  if (c == 0) {
    erased = true;
    const int32_t joined = merge(node.left, node.right);
    Node& gone = nodes_[static_cast<size_t>(t)];
    // The slot stays in the vector until reused; resetting the position lets go of the key
    // meanwhile.
    gone.position = {};
    free_.push_back(t);
    return joined;
  }
  if (c < 0) {
    const int32_t l = erase_from(node.left, position, erased);
    nodes_[static_cast<size_t>(t)].left = l;
  } else {
    const int32_t r = erase_from(node.right, position, erased);
    nodes_[static_cast<size_t>(t)].right = r;
  }
  // If the position was absent, nothing below has changed and the totals still hold.
  if (erased) pull(t);
  return t;
}

bool RangeIndex::erase(const Position& position) {
  bool erased = false;
  root_ = erase_from(root_, position, erased);
  return erased;
}

size_t RangeIndex::size() const { return root_ < 0 ? 0 : nodes_[static_cast<size_t>(root_)].count; }

RangeSummary RangeIndex::below(const Position* position) const {
  RangeSummary acc;
  for (int32_t t = root_; t >= 0;) {
    const Node& node = nodes_[static_cast<size_t>(t)];
    // Going right takes in the node and its whole left subtree at once; going left takes in
    // nothing. A null position means +∞ and goes right to the end.
    if (position == nullptr || node.position < *position) {
      if (node.left >= 0) {
        const Node& l = nodes_[static_cast<size_t>(node.left)];
        acc.count += l.count;
        xor_into(acc.fingerprint, l.subtree_xor);
      }
      acc.count += 1;
      xor_into(acc.fingerprint, node.hash);
      t = node.right;
    } else {
      t = node.left;
    }
  }
  return acc;
}

RangeSummary RangeIndex::below(const Bound& bound) const {
  return below(bound.is_infinite() ? nullptr : &*bound.position);
}

size_t RangeIndex::rank(const Position& position) const { return below(&position).count; }

RangeSummary RangeIndex::summary(const Position& lo, const Bound& hi) const {
  // Without this check a reversed range would wrap the unsigned count below zero.
  if (!docs::below(lo, hi)) return {};
  RangeSummary upper = below(hi);
  const RangeSummary lower = below(&lo);
  // What lies below `lo` also lies below `hi` and cancels out: 7 items below `hi` and 3 below `lo`
  // leave 4.
  upper.count -= lower.count;
  xor_into(upper.fingerprint, lower.fingerprint);
  return upper;
}

const Position& RangeIndex::select(size_t rank) const {
  int32_t t = root_;
  for (;;) {
    const Node& node = nodes_[static_cast<size_t>(t)];
    const size_t left = node.left < 0 ? 0 : nodes_[static_cast<size_t>(node.left)].count;
    if (rank < left) {
      t = node.left;
    } else if (rank == left) {
      return node.position;
    } else {
      // Skips the left subtree and this node: rank 5 with 3 items on the left becomes rank 1 on
      // the right.
      rank -= left + 1;
      t = node.right;
    }
  }
}

}  // namespace vorel::docs
