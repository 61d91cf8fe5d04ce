/*
 * Orders entries and range bounds, and derives short keys that cut between them. Both below()
 * overloads rest on the position comparison and place an infinite bound above every position.
 */
#include "platform/docs/position.h"

#include <algorithm>
#include <cstring>

namespace vorel::docs {

// Byte-wise, through memcmp: positions are compared on every step of every index walk.
std::strong_ordering Position::operator<=>(const Position& other) const {
  if (const int c = std::memcmp(author.data(), other.author.data(), author.size()); c != 0) {
    return c <=> 0;
  }
  const size_t common = std::min(key.size(), other.key.size());
  // An empty key may have a null data pointer, which memcmp must not be given even for zero bytes.
  if (common > 0) {
    if (const int c = std::memcmp(key.data(), other.key.data(), common); c != 0) return c <=> 0;
  }
  if (key.size() != other.key.size()) return key.size() <=> other.key.size();
  return kind <=> other.kind;
}

Position position_of(const Entry& entry) {
  return {entry.author, entry.key, entry.is_tombstone() ? Kind::kTombstone : Kind::kValue};
}

bool below(const Position& p, const Bound& bound) {
  return bound.is_infinite() || p < *bound.position;
}

bool below(const Bound& a, const Bound& b) { return !a.is_infinite() && below(*a.position, b); }

Position separator(const Position& lower, const Position& upper) {
  // The empty key as a value is the smallest position the upper author can have.
  if (lower.author != upper.author) return Position{upper.author, {}, Kind::kValue};
  const auto [l, u] =
      std::mismatch(lower.key.begin(), lower.key.end(), upper.key.begin(), upper.key.end());
  // Equal keys differ in kind only, and nothing lies between the two.
  if (u == upper.key.end()) return upper;
  // Between "apple" and "apricot" the shared part is "ap", so the cut is "apr".
  return Position{upper.author, Bytes(upper.key.begin(), u + 1), Kind::kValue};
}

std::optional<Bytes> prefix_successor(std::span<const uint8_t> prefix) {
  Bytes out(prefix.begin(), prefix.end());
  while (!out.empty() && out.back() == 0xff) out.pop_back();
  if (out.empty()) return std::nullopt;
  // Trailing 0xFF bytes cannot be raised and were dropped: 61 FF gives 62.
  ++out.back();
  return out;
}

}  // namespace vorel::docs
