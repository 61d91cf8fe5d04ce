// Store queries: exact key across authors, prefixes up to the 0xFF edge, the latest entry per key
// with deletes hiding keys, by author, and limits.
#include <gtest/gtest.h>

#include <random>

#include "platform/docs/memory_doc_store.h"
#include "tests/platform/docs/fixtures.h"

namespace vorel::docs {
namespace {

using testing::bytes;
using testing::writer;

// Checks the store's queries, and the two key functions prefix_successor and separator, against
// results written out by hand. described turns each entry into a string of writer index and key,
// such as "1:k", so a comparison covers order as well as content. The fixture fills one store with
// values and tombstones of three writers in one namespace. It sorts the writers before inserting,
// so a lower index also means a lower author id, and the expected lists rely on that.
std::vector<std::string> described(const Result<std::vector<SignedEntry>>& entries,
                                   const std::vector<testing::Writer>& writers) {
  EXPECT_TRUE(entries.has_value());
  std::vector<std::string> out;
  if (!entries) return out;
  for (const SignedEntry& s : *entries) {
    // The question mark stays when the author is none of the given writers, so a stray entry shows
    // up in the comparison.
    std::string who = "?";
    for (size_t i = 0; i < writers.size(); ++i) {
      if (writers[i].author == s.entry.author) who = std::to_string(i);
    }
    out.push_back(who + ":" + std::string(s.entry.key.begin(), s.entry.key.end()));
  }
  return out;
}

using Keys = std::vector<std::string>;
using namespace std::literals;

// The successor is the least key above every key with that prefix. Trailing 0xFF bytes are dropped
// and the last byte left is raised by one: "a\xfe\xff\xff" becomes "a\xfe", then "a\xff". When
// nothing is left to raise there is no upper end, hence nullopt.
TEST(DocsQuery, PrefixSuccessor) {
  EXPECT_EQ(prefix_successor(bytes("ab")), bytes("ac"));
  EXPECT_EQ(prefix_successor(bytes("a\xff")), bytes("b"));
  EXPECT_EQ(prefix_successor(bytes("a\xfe\xff\xff")), bytes("a\xff"));
  EXPECT_EQ(prefix_successor(bytes("\xff\xff")), std::nullopt);
  EXPECT_EQ(prefix_successor({}), std::nullopt);
}

// A separator s of two positions satisfies lower < s <= upper, with no more of the upper key than
// is needed to tell them apart.
TEST(DocsQuery, SeparatorSitsBetweenWithAShortKey) {
  AuthorId one{}, two{};
  one.fill(1);
  two.fill(2);
  auto at = [](const AuthorId& a, std::string_view key, Kind kind = Kind::kValue) {
    return Position{a, bytes(key), kind};
  };
  // The author is compared before the key, so a change of author separates the two without any key
  // bytes.
  EXPECT_EQ(separator(at(one, "zz"), at(two, "abc")), at(two, ""));
  EXPECT_EQ(separator(at(one, "abc"), at(one, "abd")), at(one, "abd"));
  EXPECT_EQ(separator(at(one, "abc"), at(one, "b\x01\x02")), at(one, "b"));
  // The two keys share "ab"; one more byte of the upper key gives "abc", which is already above
  // "ab".
  EXPECT_EQ(separator(at(one, "ab"), at(one, "abcd")), at(one, "abc"));
  // The sv suffix keeps the zero byte; a plain literal would end there and give an empty key.
  EXPECT_EQ(separator(at(one, ""), at(one, "\x00"sv)), at(one, "\x00"sv));
  // With equal author and key only the kind differs. A value sorts before a tombstone, so the
  // upper position itself is the answer.
  EXPECT_EQ(separator(at(one, "ab"), at(one, "ab", Kind::kTombstone)),
            at(one, "ab", Kind::kTombstone));
  EXPECT_EQ(separator(at(one, "ab", Kind::kTombstone), at(one, "ab\x00"sv)), at(one, "ab\x00"sv));

  std::mt19937_64 rng(6);
  for (int i = 0; i < 2000; ++i) {
    // The small ranges, two authors and keys of up to three bytes from 0 to 2, make shared
    // prefixes and equal keys frequent.
    auto random_position = [&] {
      Position p;
      p.author.fill(static_cast<uint8_t>(rng() % 2));
      p.key.resize(rng() % 4);
      for (auto& b : p.key) b = static_cast<uint8_t>(rng() % 3);
      p.kind = static_cast<Kind>(rng() % 2);
      return p;
    };
    Position lower = random_position(), upper = random_position();
    // The bounds must differ and be in order: equal pairs are skipped and reversed ones swapped.
    if (lower == upper) continue;
    if (upper < lower) std::swap(lower, upper);
    const Position s = separator(lower, upper);
    EXPECT_LT(lower, s);
    EXPECT_LE(s, upper);
    // Of the upper one's key, one byte past what the two share.
    if (lower.author != upper.author) {
      EXPECT_TRUE(s.key.empty());
    } else {
      const auto shared =
          std::mismatch(lower.key.begin(), lower.key.end(), upper.key.begin(), upper.key.end());
      // When the keys are equal there is no byte past the shared part, and the minimum keeps the
      // end inside the upper key.
      const size_t common = static_cast<size_t>(shared.second - upper.key.begin());
      EXPECT_EQ(s.key, Bytes(upper.key.begin(),
                             upper.key.begin() + std::min(common + 1, upper.key.size())));
    }
  }
}

class DocsQueryStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sorted by author id, so that results in author order read 0, 1, 2.
    for (uint8_t i = 1; writers.size() < 3; ++i) writers.push_back(writer(1, i));
    std::sort(writers.begin(), writers.end(),
              [](const auto& l, const auto& r) { return l.author < r.author; });
    // The names are bound after the sort, so w0 has the lowest author id and the strings' indexes
    // match the results' author order.
    const auto& [w0, w1, w2] = std::tie(writers[0], writers[1], writers[2]);
    for (const SignedEntry& e : {
             testing::value(w1, "k", "v", 10),
             testing::value(w0, "k", "v", 11),
             testing::value(w2, "k", "v", 12),
             testing::value(w0, "k2", "v", 1),
             testing::value(w0, "a\xff", "v", 1),
             testing::value(w1, "a\xff\xff", "v", 1),
             testing::value(w0, "a\xff\x00"sv, "v", 1),
             testing::value(w0, "b", "v", 1),
             testing::value(w0, "\xff", "v", 1),
             testing::value(w1, "\xff\xff\x01", "v", 1),
             // Latest per key: "gone" is deleted by its newest entry, "back" written after a
             // delete of another author, "kept" deleted by an older tombstone of its writer only.
             testing::value(w0, "gone", "v", 5),
             testing::value(w1, "gone", "v", 6),
             testing::tombstone(w2, "gone", 7),
             testing::tombstone(w0, "back", 5),
             testing::value(w1, "back", "v", 6),
             testing::tombstone(w2, "kept", 3),
             testing::value(w2, "kept", "v", 4),
         }) {
      ASSERT_TRUE(store.insert(e, Origin::kLocal).has_value());
    }
  }

  // A limit of 0 means no limit.
  Keys prefix(std::string_view p, size_t limit = 0) {
    return described(store.query_prefix(ns(), bytes(p), limit), writers);
  }
  const NamespaceId& ns() const { return writers[0].namespace_id; }

  std::vector<testing::Writer> writers;
  MemoryDocStore store;
};

TEST_F(DocsQueryStore, ExactKeyAcrossAuthors) {
  EXPECT_EQ(described(store.query_key(ns(), bytes("k"), 0), writers), (Keys{"0:k", "1:k", "2:k"}));
  EXPECT_EQ(described(store.query_key(ns(), bytes("k"), 2), writers), (Keys{"0:k", "1:k"}));
  // The third writer's tombstone hides only its own entry here, and the other two authors' values
  // are still returned.
  EXPECT_EQ(described(store.query_key(ns(), bytes("gone"), 0), writers),
            (Keys{"0:gone", "1:gone"}));
  EXPECT_TRUE(described(store.query_key(ns(), bytes("kk"), 0), writers).empty());

  auto exact = store.get_exact(ns(), writers[1].author, bytes("k"));
  // Two layers are checked: the outer one says whether the lookup worked, the inner one whether an
  // entry was found.
  ASSERT_TRUE(exact.has_value() && exact->has_value());
  EXPECT_EQ((*exact)->entry.timestamp, 10u);
  // A tombstone is stored at this position, yet the lookup answers as if nothing were there.
  EXPECT_EQ(*store.get_exact(ns(), writers[2].author, bytes("gone")), std::nullopt);
  EXPECT_EQ(*store.get_exact(ns(), writers[0].author, bytes("missing")), std::nullopt);
  EXPECT_EQ(*store.get_exact(writer(9, 1).namespace_id, writers[0].author, bytes("k")),
            std::nullopt);
}

TEST_F(DocsQueryStore, PrefixesUpToTheEdge) {
  EXPECT_EQ(prefix("a\xff"), (Keys{"0:a\xff", "0:a\xff\x00"s, "1:a\xff\xff"}));
  EXPECT_EQ(prefix("a\xff\xff"), (Keys{"1:a\xff\xff"}));
  // Every stored key starting with "a" continues with 0xFF, so both prefixes must select the same
  // entries.
  EXPECT_EQ(prefix("a"), prefix("a\xff"));
  // This prefix has no successor, so the query has to run on to the end of the namespace.
  EXPECT_EQ(prefix("\xff"), (Keys{"0:\xff", "1:\xff\xff\x01"}));
  EXPECT_EQ(prefix("\xff\xff"), (Keys{"1:\xff\xff\x01"}));
  // Results go by key first and by author within a key, so "2:k" comes before "0:k2".
  EXPECT_EQ(prefix("k"), (Keys{"0:k", "1:k", "2:k", "0:k2", "2:kept"}));
  EXPECT_EQ(prefix("k", 3), (Keys{"0:k", "1:k", "2:k"}));
  // Seventeen entries were inserted and none prunes another; without the three tombstones, 14
  // remain.
  EXPECT_EQ(prefix("").size(), 14u);
  EXPECT_TRUE(prefix("c").empty());
}

TEST_F(DocsQueryStore, LatestPerKey) {
  auto latest = [&](std::string_view p, size_t limit) {
    return described(store.query_latest(ns(), bytes(p), limit), writers);
  };
  // The newest entry decides for the whole key, whoever wrote it. For "k" that is time 12 of
  // writer 2, and for "gone" the tombstone at 7, which hides the older values of both other
  // writers.
  EXPECT_EQ(latest("", 0), (Keys{"0:a\xff", "0:a\xff\x00"s, "1:a\xff\xff", "0:b", "1:back", "2:k",
                                 "0:k2", "2:kept", "0:\xff", "1:\xff\xff\x01"}));
  // The omitted "gone" does not use up the limit.
  EXPECT_EQ(latest("g", 1), Keys{});
  EXPECT_EQ(latest("b", 1), (Keys{"0:b"}));
  // The limit counts keys, not entries: the three entries of "k" use up one place.
  EXPECT_EQ(latest("k", 2), (Keys{"2:k", "0:k2"}));
}

TEST_F(DocsQueryStore, ByAuthor) {
  // One author's entries come in key order, and the tombstone at "gone" is left out.
  EXPECT_EQ(described(store.query_author(ns(), writers[2].author, 0), writers),
            (Keys{"2:k", "2:kept"}));
  EXPECT_EQ(described(store.query_author(ns(), writers[1].author, 2), writers),
            (Keys{"1:a\xff\xff", "1:back"}));
}

}  // namespace
}  // namespace vorel::docs
