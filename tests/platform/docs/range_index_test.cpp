// The range index against a sorted reference: counts, fingerprints and ranks of random ranges
// while items come and go, and its speed at 100,000 items.
#include "platform/docs/range_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>

namespace vorel::docs {
namespace {

// Compares RangeIndex, which keeps a hash per position and sums up ranges as a count and an XOR of
// the hashes, with simpler computations of the same answers. Small cases fix what empty and
// reversed ranges give, and random inserts and erases are mirrored in a std::map that reference
// walks item by item. The last test loads 100,000 items and checks range summaries against running
// XORs, timing the index alone.
Position random_position(std::mt19937_64& rng) {
  Position p;
  p.author.fill(static_cast<uint8_t>(rng() % 4));
  p.key.resize(rng() % 4);
  // Five byte values and at most three bytes allow 156 keys, or 1248 positions with four authors
  // and two kinds, so the churn test often meets positions it has used before.
  for (auto& b : p.key) b = static_cast<uint8_t>(rng() % 3 == 0 ? 0xff : rng() % 4);
  p.kind = static_cast<Kind>(rng() % 2);
  return p;
}

Hash random_hash(std::mt19937_64& rng) {
  Hash h;
  for (auto& b : h) b = static_cast<uint8_t>(rng());
  return h;
}

RangeSummary reference(const std::map<Position, Hash>& items, const Position& lo, const Bound& hi) {
  RangeSummary s;
  // The lower end is included and the upper is not. If hi is not above lo the loop doesn't run,
  // and the summary stays zero.
  for (auto it = items.lower_bound(lo); it != items.end() && below(it->first, hi); ++it) {
    ++s.count;
    for (size_t i = 0; i < 32; ++i) s.fingerprint[i] ^= it->second[i];
  }
  return s;
}

TEST(DocsRangeIndex, EmptyRangesHaveZeroFingerprint) {
  RangeIndex index;
  EXPECT_EQ(index.summary(Position{}, Bound::infinity()), RangeSummary{});
  Position p{{}, {'a'}, Kind::kValue};
  ASSERT_TRUE(index.insert(p, Hash{7}));
  // Inserting at a held position is refused and keeps the first hash, as the summary with Hash{7}
  // below confirms.
  EXPECT_FALSE(index.insert(p, Hash{8}));
  EXPECT_EQ(index.summary(p, Bound::at(p)), RangeSummary{});
  Position later{{}, {'b'}, Kind::kValue};
  EXPECT_EQ(index.summary(later, Bound::at(p)), RangeSummary{});
  EXPECT_EQ(index.summary(p, Bound::at(later)), (RangeSummary{Hash{7}, 1}));
  EXPECT_TRUE(index.erase(p));
  EXPECT_FALSE(index.erase(p));
  EXPECT_EQ(index.summary(Position{}, Bound::infinity()), RangeSummary{});
}

TEST(DocsRangeIndex, MatchesReferenceUnderChurn) {
  std::mt19937_64 rng(11);
  RangeIndex index;
  std::map<Position, Hash> items;
  for (int step = 0; step < 4000; ++step) {
    const Position p = random_position(rng);
    if (rng() % 3 == 0) {
      EXPECT_EQ(index.erase(p), items.erase(p) == 1);
    } else {
      const Hash h = random_hash(rng);
      // emplace doesn't overwrite either, so after a repeated position both sides still hold the
      // older hash.
      EXPECT_EQ(index.insert(p, h), items.emplace(p, h).second);
    }
    ASSERT_EQ(index.size(), items.size());
    const Position lo = random_position(rng);
    const Bound hi = rng() % 8 == 0 ? Bound::infinity() : Bound::at(random_position(rng));
    ASSERT_EQ(index.summary(lo, hi), reference(items, lo, hi)) << step;
    // The rank is the number of items before lo, whether or not lo itself is held.
    ASSERT_EQ(index.rank(lo),
              static_cast<size_t>(std::distance(items.begin(), items.lower_bound(lo))));
    // select takes ranks below the size, so an empty index has none to ask for, and the modulo
    // would divide by zero.
    if (!items.empty()) {
      const size_t r = rng() % items.size();
      ASSERT_EQ(index.select(r), std::next(items.begin(), static_cast<ptrdiff_t>(r))->first);
    }
  }
}

TEST(DocsRangeIndex, HundredThousandItems) {
  std::mt19937_64 rng(5);
  std::vector<std::pair<Position, Hash>> items;
  items.reserve(100000);
  for (int i = 0; i < 100000; ++i) {
    Position p;
    p.author.fill(static_cast<uint8_t>(rng() % 16));
    p.key.resize(16);
    for (auto& b : p.key) b = static_cast<uint8_t>(rng());
    items.emplace_back(std::move(p), random_hash(rng));
  }
  const auto t0 = std::chrono::steady_clock::now();
  RangeIndex index;
  for (const auto& [p, h] : items) ASSERT_TRUE(index.insert(p, h));
  const auto t1 = std::chrono::steady_clock::now();

  // Reference: prefix counts and XORs over the sorted items.
  std::sort(items.begin(), items.end());
  // Element i is the XOR of the first i hashes, so there is one more element than items and the
  // first is all zeros.
  std::vector<Hash> prefix_xor(items.size() + 1);
  for (size_t i = 0; i < items.size(); ++i) {
    prefix_xor[i + 1] = prefix_xor[i];
    for (size_t b = 0; b < 32; ++b) prefix_xor[i + 1][b] ^= items[i].second[b];
  }
  std::vector<std::pair<size_t, size_t>> queries(10000);
  for (auto& [a, b] : queries) {
    a = rng() % items.size();
    // b runs from a to the last index, so items[b] exists as the excluded end, and b equal to a
    // asks for an empty range.
    b = a + rng() % (items.size() - a);
  }
  std::vector<RangeSummary> got;
  got.reserve(queries.size());
  const auto t2 = std::chrono::steady_clock::now();
  // Results are only collected here and checked later, which keeps the comparisons out of the
  // measured time.
  for (const auto& [a, b] : queries) {
    got.push_back(index.summary(items[a].first, Bound::at(items[b].first)));
  }
  const auto t3 = std::chrono::steady_clock::now();
  for (size_t q = 0; q < queries.size(); ++q) {
    const auto [a, b] = queries[q];
    // The first a hashes are in both running XORs and cancel. For a = 2 and b = 5 the hashes of
    // items 2, 3 and 4 remain, a count of 3.
    Hash fp = prefix_xor[b];
    for (size_t i = 0; i < 32; ++i) fp[i] ^= prefix_xor[a][i];
    ASSERT_EQ(got[q], (RangeSummary{fp, b - a})) << q;
  }
  const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  // The times are printed and not asserted, so a slow machine can't fail the test.
  std::printf("range index: 100000 inserts %.1f ms, 10000 range summaries %.1f ms\n", ms(t1 - t0),
              ms(t3 - t2));
}

}  // namespace
}  // namespace vorel::docs
