// Where an entry sits in a namespace's reconciliation order: (author, key, kind), values before
// tombstones of the same key. The order groups an author's entries by key, so a tombstone and
// what it deletes are neighbours.
//
// A range is [lower, upper): the lower bound is a position (the smallest one, Position{}, stands
// for "from the start"), the upper bound a position or +∞.
//
// Values; any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/docs/entry.h"

namespace vorel::docs {

enum class Kind : uint8_t { kValue = 0, kTombstone = 1 };

struct Position {
  AuthorId author{};
  Bytes key;
  Kind kind = Kind::kValue;

  std::strong_ordering operator<=>(const Position& other) const;
  bool operator==(const Position&) const = default;
};

Position position_of(const Entry& entry);

struct Bound {
  std::optional<Position> position;  // nullopt: +∞

  static Bound infinity() { return {}; }
  static Bound at(Position p) { return {std::move(p)}; }
  bool is_infinite() const { return !position.has_value(); }

  bool operator==(const Bound&) const = default;
};

// Whether `p` lies below `bound`.
bool below(const Position& p, const Bound& bound);
// Whether bound `a` lies strictly below bound `b`.
bool below(const Bound& a, const Bound& b);

// A position in (`lower`, `upper`] whose key is the upper one's cut one byte past what the two
// keys share (empty between authors), so that a bound between two items costs little on the
// wire. Requires `lower` < `upper`.
Position separator(const Position& lower, const Position& upper);

// The smallest key above every key that starts with `prefix`; nullopt when there is none (an
// empty prefix, or one of 0xFF bytes only).
std::optional<Bytes> prefix_successor(std::span<const uint8_t> prefix);

}  // namespace vorel::docs
