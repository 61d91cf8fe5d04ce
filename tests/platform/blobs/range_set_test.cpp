// Range sets: membership and set algebra against a plain bitmap, and the wire form a peer sends.
#include "platform/blobs/range_set.h"

#include <gtest/gtest.h>

#include <random>

namespace vorel::blobs {
namespace {

// Checks RangeSet in two ways: random sets and the results of their algebra are expanded into
// 64-entry bitmaps and compared point by point, and fixed byte strings pin the encoding and the
// inputs that decoding refuses. A set is an increasing list of boundaries at which membership
// flips, so an odd count leaves the last range open. Both the bitmaps and the wire form rest on
// this.
constexpr uint64_t kUniverse = 64;

RangeSet random_set(std::mt19937_64& rng) {
  std::vector<uint64_t> points;
  // Boundaries stop at 59, so points 60 to 63 lie past them all and show whether the last range is
  // open.
  for (uint64_t i = 0; i < kUniverse - 4; ++i) {
    if (rng() % 5 == 0) points.push_back(i);
  }
  return *RangeSet::from_boundaries(points);
}

std::vector<bool> bitmap(const RangeSet& set) {
  std::vector<bool> bits(kUniverse);
  const auto& b = set.boundaries();
  for (size_t i = 0; i < b.size(); i += 2) {
    // With an odd count the last range has no end and is cut at kUniverse: {3, 5, 9} sets bits 3,
    // 4 and 9 to 63.
    const uint64_t end = i + 1 < b.size() ? b[i + 1] : kUniverse;
    for (uint64_t g = b[i]; g < end; ++g) bits[g] = true;
  }
  return bits;
}

TEST(RangeSet, AlgebraMatchesBitmaps) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 200; ++round) {
    const RangeSet a = random_set(rng);
    const RangeSet b = random_set(rng);
    const auto ba = bitmap(a);
    const auto bb = bitmap(b);
    const auto bu = bitmap(a.union_with(b));
    const auto bi = bitmap(a.intersect(b));
    const auto bs = bitmap(a.subtract(b));
    const auto bc = bitmap(a.complement());
    for (uint64_t g = 0; g < kUniverse; ++g) {
      ASSERT_EQ(a.contains(g), ba[g]) << round << " " << g;
      ASSERT_EQ(bu[g], ba[g] || bb[g]) << round << " " << g;
      ASSERT_EQ(bi[g], ba[g] && bb[g]) << round << " " << g;
      ASSERT_EQ(bs[g], ba[g] && !bb[g]) << round << " " << g;
      ASSERT_EQ(bc[g], !ba[g]) << round << " " << g;
      for (uint64_t end = g + 1; end <= kUniverse; ++end) {
        bool any = false;
        for (uint64_t h = g; h < end; ++h) any = any || ba[h];
        ASSERT_EQ(a.intersects(g, end), any) << round << " [" << g << ", " << end << ")";
      }
    }
    EXPECT_EQ(a.complement().complement(), a);
    // Results stay canonical: equal sets compare equal.
    EXPECT_EQ(a.union_with(a.complement()), RangeSet::all());
    EXPECT_EQ(a.intersect(a.complement()), RangeSet());
  }
}

TEST(RangeSet, WireForm) {
  struct Case {
    RangeSet set;
    std::vector<uint8_t> bytes;
  };
  // The first varint counts the boundaries, which follow as absolute values, not differences: {0,
  // 2, 5} ends in 0x05, not 0x03. 200 takes two bytes: its low seven bits, 72, with the
  // continuation bit give 0xc8, and 200 >> 7 gives 0x01.
  const Case cases[] = {
      {RangeSet(), {0x00}},
      {RangeSet::all(), {0x01, 0x00}},
      {RangeSet::from(200), {0x01, 0xc8, 0x01}},
      {RangeSet::range(1, 300), {0x02, 0x01, 0xac, 0x02}},
      {*RangeSet::from_boundaries({0, 2, 5}), {0x03, 0x00, 0x02, 0x05}},
      {RangeSet::range(0, RangeSet::kMaxBoundary), {0x02, 0x00, 0x80, 0x80, 0x80, 0x80, 0x40}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    c.set.encode(out);
    EXPECT_EQ(out, c.bytes);
    // What follows a set in a request is left for the next reader.
    out.push_back(0xee);
    std::span<const uint8_t> in(out);
    auto decoded = RangeSet::decode(in);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, c.set);
    EXPECT_EQ(in.size(), 1u);
  }
}

std::vector<uint8_t> varints(std::initializer_list<uint64_t> values) {
  std::vector<uint8_t> out;
  for (uint64_t v : values) {
    // The body runs before the test so that 0 still yields one byte.
    do {
      out.push_back(static_cast<uint8_t>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0)));
      v >>= 7;
    } while (v != 0);
  }
  return out;
}

TEST(RangeSet, RejectsMalformedWireForm) {
  std::vector<uint8_t> too_many = varints({RangeSet::kMaxBoundaries + 1});
  // Runs through kMaxBoundaries itself, so the values match the announced count and strictly
  // increase; the count alone is left to refuse.
  for (uint64_t i = 0; i <= RangeSet::kMaxBoundaries; ++i) {
    const auto more = varints({i});
    too_many.insert(too_many.end(), more.begin(), more.end());
  }
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // The overlong case spells 5 in two bytes where one is enough. In the last case nine 0xff bytes
  // fill bits 0 to 62, so the 0x02 after them would set bit 64.
  const Case cases[] = {
      {"nothing", {}},
      {"equal boundaries", varints({2, 4, 4})},
      {"decreasing boundaries", varints({2, 9, 3})},
      {"count beyond the input", varints({3, 1, 2})},
      {"huge count", varints({uint64_t{1} << 62, 1, 2})},
      {"more boundaries than any request holds", too_many},
      {"boundary past the largest blob", varints({1, RangeSet::kMaxBoundary + 1})},
      {"truncated varint", {0x01, 0x80}},
      {"overlong varint", {0x01, 0x85, 0x00}},
      {"varint past 64 bits", {0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}},
  };
  for (const auto& c : cases) {
    std::span<const uint8_t> in(c.bytes);
    auto decoded = RangeSet::decode(in);
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_EQ(decoded.error().kind(), ErrorKind::kProtocol) << c.what;
    EXPECT_EQ(in.size(), c.bytes.size()) << c.what << ": input consumed on failure";
  }
  EXPECT_FALSE(RangeSet::from_boundaries({1, 1}));
  EXPECT_FALSE(RangeSet::from_boundaries({5, 2}));
}

}  // namespace
}  // namespace vorel::blobs
