// Which entry wins: the pruning rules as a table, insertion outcomes in a store, and stores fed
// the same entries in different orders ending with the same ones.
#include "platform/docs/prune.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tests/platform/docs/fixtures.h"

namespace vorel::docs {
namespace {

using testing::bytes;
using testing::writer;

// Tests the pruning relation at three levels: the predicate prunes on single pairs, the outcomes a
// MemoryDocStore reports for a fixed series of inserts, and the final content of stores fed one
// random list in shuffled orders. plain builds bare entries without signatures for the table,
// while the store tests use signed entries from the fixtures. survivors derives the expected
// content from prunes alone, so the random test holds the store to the same predicate the table
// spells out. The inserts of InsertOutcomes share one store, and each expected outcome depends on
// those before it.
Entry plain(const testing::Writer& w, std::string_view key, uint64_t timestamp, uint8_t hash_byte,
            uint64_t length) {
  Entry e;
  e.namespace_id = w.namespace_id;
  e.author = w.author;
  e.key = bytes(key);
  e.timestamp = timestamp;
  e.content_length = length;
  // Length zero stands for a tombstone here: it takes the empty-content hash and hash_byte is
  // ignored, which is why tomb can pass 0 for both.
  if (length == 0) {
    e.content_hash = kEmptyContentHash;
  } else {
    e.content_hash.fill(hash_byte);
  }
  return e;
}

TEST(DocsPrune, Rules) {
  const auto a = writer(1, 1);
  const auto b = writer(1, 2);
  const auto other_ns = writer(2, 1);
  // The defaults make two calls with the same key and time equal in every field, so a case differs
  // only in what it names.
  auto val = [&](std::string_view k, uint64_t t, uint8_t h = 5, uint64_t len = 3) {
    return plain(a, k, t, h, len);
  };
  auto tomb = [&](std::string_view k, uint64_t t) { return plain(a, k, t, 0, 0); };
  struct Case {
    const char* name;
    // y is the entry that may do the removing and x the one that may be removed; swapping them
    // changes the answer.
    Entry y;
    Entry x;
    bool prunes;
  };
  // For one author and key the order of comparison is time, then hash, then length. Reach below a
  // prefix belongs to tombstones only: at time 2, tomb("k/") prunes "k/x" of time 1, while
  // val("k") leaves it alone.
  const Case cases[] = {
      {"value over older value, same key", val("k", 2), val("k", 1), true},
      {"value over newer value, same key", val("k", 1), val("k", 2), false},
      {"same time: larger hash wins", val("k", 1, 6), val("k", 1, 5), true},
      {"same time: smaller hash loses", val("k", 1, 5), val("k", 1, 6), false},
      {"same time and hash: longer wins", val("k", 1, 5, 4), val("k", 1, 5, 3), true},
      {"identical entry", val("k", 1), val("k", 1), false},
      {"value, other key", val("k", 2), val("kk", 1), false},
      {"value, key is a prefix", val("k", 2), val("k/x", 1), false},
      {"tombstone over older value under prefix", tomb("k/", 2), val("k/x", 1), true},
      {"tombstone over older value, same key", tomb("k", 2), val("k", 1), true},
      {"tombstone over older tombstone under prefix", tomb("k", 2), tomb("k/x", 1), true},
      {"tombstone over older tombstone, same key", tomb("k", 2), tomb("k", 1), true},
      {"empty prefix tombstone over everything older", tomb("", 2), val("\xff", 1), true},
      {"tombstone over newer value", tomb("k", 2), val("k/x", 3), false},
      {"tombstone, not a prefix", tomb("k/x", 2), val("k/", 1), false},
      {"tombstone, sibling key", tomb("k/a", 2), val("k/b", 1), false},
      {"value never removes a tombstone", val("k", 9), tomb("k", 1), false},
      {"value never removes a prefix tombstone", val("k/x", 9), tomb("k", 1), false},
      {"other author's value", plain(b, "k", 2, 5, 3), val("k", 1), false},
      {"other author's tombstone", plain(b, "", 2, 0, 0), val("k", 1), false},
      {"other namespace", plain(other_ns, "", 2, 0, 0), val("k", 1), false},
  };
  for (const Case& c : cases) EXPECT_EQ(prunes(c.y, c.x), c.prunes) << c.name;
}

TEST(DocsPrune, InsertOutcomes) {
  const auto w = writer(1, 1);
  const auto other = writer(1, 2);
  MemoryDocStore store;
  auto insert = [&](const SignedEntry& e) {
    auto r = store.insert(e, Origin::kLocal);
    EXPECT_TRUE(r.has_value());
    // After a failed insert the default outcome is returned, so the empty result is not
    // dereferenced and the test goes on.
    return r ? *r : InsertOutcome{};
  };
  using S = InsertStatus;
  EXPECT_EQ(insert(testing::value(w, "a/1", "one", 10)), (InsertOutcome{S::kInserted, 0}));
  EXPECT_EQ(insert(testing::value(w, "a/1", "one", 10)), (InsertOutcome{S::kDuplicate, 0}));
  EXPECT_EQ(insert(testing::value(w, "a/1", "old", 5)), (InsertOutcome{S::kObsolete, 0}));
  // Time 11 beats the stored 10, so one entry goes, and as it was a value both counts are 1.
  EXPECT_EQ(insert(testing::value(w, "a/1", "new", 11)), (InsertOutcome{S::kInserted, 1, 1}));
  EXPECT_EQ(insert(testing::value(w, "a/2", "two", 12)), (InsertOutcome{S::kInserted, 0}));
  EXPECT_EQ(insert(testing::value(w, "a/3", "later", 30)), (InsertOutcome{S::kInserted, 0}));
  EXPECT_EQ(insert(testing::value(other, "a/1", "theirs", 1)), (InsertOutcome{S::kInserted, 0}));
  // No stored key starts with "a/x", so this tombstone removes nothing, but it is kept as an entry
  // of its own.
  EXPECT_EQ(insert(testing::tombstone(w, "a/x", 13)), (InsertOutcome{S::kInserted, 0}));
  // Removes a/1, a/2 and the tombstone a/x; a/3 is newer, the other author's a/1 is not ours.
  // The older tombstone under a/ goes too, but only values count as deleted.
  EXPECT_EQ(insert(testing::tombstone(w, "a/", 20)), (InsertOutcome{S::kInserted, 3, 2}));
  // Time 19 is below the tombstone's 20, so the deleted key stays deleted although no entry is
  // stored at a/2 itself.
  EXPECT_EQ(insert(testing::value(w, "a/2", "stale", 19)), (InsertOutcome{S::kObsolete, 0}));
  EXPECT_EQ(insert(testing::tombstone(w, "a/x", 15)), (InsertOutcome{S::kObsolete, 0}));
  // Time 21 is past the tombstone's 20. The value goes in beside the tombstone, which a value
  // can't remove.
  EXPECT_EQ(insert(testing::value(w, "a/2", "fresh", 21)), (InsertOutcome{S::kInserted, 0}));
  // Left are a/3 at 30, a/2 at 21, the tombstone a/ at 20 and the other author's a/1.
  EXPECT_EQ(testing::all_entries(store, w.namespace_id).size(), 4u);

  SignedEntry forged = testing::value(w, "b", "forged", 40);
  forged.author_signature[0] ^= 1;
  // A bad signature shows as the status of a successful call, not as an error, so the result must
  // hold a value before its status is read.
  auto refused = store.insert(forged, Origin::kRemote);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, S::kRefused);
  EXPECT_EQ(*store.get_exact(w.namespace_id, w.author, bytes("b")), std::nullopt);
}

// The entries no other entry prunes: what every order of insertion must end with.
std::vector<SignedEntry> survivors(const std::vector<SignedEntry>& all) {
  std::vector<SignedEntry> out;
  for (const SignedEntry& x : all) {
    // The search also compares x with itself, which does no harm because an entry doesn't prune an
    // identical one.
    const bool pruned = std::any_of(all.begin(), all.end(),
                                    [&](const SignedEntry& y) { return prunes(y.entry, x.entry); });
    const bool seen = std::find(out.begin(), out.end(), x) != out.end();
    if (!pruned && !seen) out.push_back(x);
  }
  // The result is compared element by element with what all_entries returns, so it has to be in
  // position order.
  std::sort(out.begin(), out.end(), [](const SignedEntry& l, const SignedEntry& r) {
    return position_of(l.entry) < position_of(r.entry);
  });
  return out;
}

TEST(DocsPrune, AnyInsertionOrderEndsTheSame) {
  std::mt19937_64 rng(7);
  const std::vector<testing::Writer> writers = {writer(1, 1), writer(1, 2)};
  // The keys nest on purpose: "" is a prefix of all the others and "ab" of "abc" and "abd", so
  // tombstones often cover several keys.
  const std::string keys[] = {"", "a", "ab", "abc", "abd", "b", "ba"};
  std::vector<SignedEntry> all;
  for (int i = 0; i < 120; ++i) {
    const auto& w = writers[rng() % 2];
    const std::string& key = keys[rng() % std::size(keys)];
    const uint64_t t = 1 + rng() % 20;  // few timestamps, so ties are decided by hash
    if (rng() % 4 == 0) {
      all.push_back(testing::tombstone(w, key, t));
    } else {
      // With only three contents, equal keys and times often meet, either as exact duplicates or
      // as ties between different hashes.
      all.push_back(testing::value(w, key, std::to_string(rng() % 3), t));
    }
  }
  // Duplicates arrive too.
  for (int i = 0; i < 10; ++i) all.push_back(all[rng() % all.size()]);
  const auto expected = survivors(all);
  // Guards against a draw in which tombstones leave next to nothing to compare.
  ASSERT_GT(expected.size(), 3u);
  for (int round = 0; round < 30; ++round) {
    std::shuffle(all.begin(), all.end(), rng);
    MemoryDocStore store;
    for (const SignedEntry& e : all) ASSERT_TRUE(store.insert(e, Origin::kLocal).has_value());
    EXPECT_EQ(testing::all_entries(store, writers[0].namespace_id), expected) << round;
    // Once all entries have been offered, a second pass must change nothing: a survivor is already
    // held, and the others are still pruned by something in the store.
    for (const SignedEntry& e : all) {
      ASSERT_NE(store.insert(e, Origin::kLocal)->status, InsertStatus::kInserted);
    }
  }
}

}  // namespace
}  // namespace vorel::docs
