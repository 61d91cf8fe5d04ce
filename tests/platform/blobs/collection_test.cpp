// Collections: names and hashes survive the two blobs, and a names blob that disagrees with its
// sequence is refused.
#include "platform/blobs/collection.h"

#include <gtest/gtest.h>

#include "platform/blobs/hash_seq.h"
#include "platform/blobs/outboard.h"
#include "platform/blobs/utf8.h"
#include "tests/platform/blobs/blob_test_util.h"

namespace vorel::blobs {
namespace {

using test::filled;

using Bytes = std::vector<uint8_t>;

// Goes through the bytes as a receiver would. The hash sequence is parsed first, because
// parse_collection needs its element 0 to check the names blob and the later elements to pair with
// the names.
Result<std::vector<CollectionEntry>> round_trip(const std::vector<CollectionEntry>& entries) {
  auto blobs = build_collection(entries);
  if (!blobs) return fail(blobs.error());
  auto sequence = parse_hash_seq(blobs->hash_seq);
  if (!sequence) return fail(sequence.error());
  return parse_collection(*sequence, blobs->names);
}

// The cases cover an empty collection, an empty name, names of several bytes per character and one
// name used twice with different hashes. Since equality compares whole vectors, entries that were
// merged or sorted would fail.
TEST(Collection, RoundTrips) {
  const std::vector<std::vector<CollectionEntry>> cases = {
      {},
      {{"", filled(1)}},
      {{"a.txt", filled(1)}, {"", filled(2)}, {"dir/ünïcödé ✓ 𝄞", filled(3)}, {"a.txt", filled(4)}},
  };
  for (const auto& entries : cases) {
    const auto back = round_trip(entries);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, entries);
  }
}

TEST(Collection, KnownBytes) {
  const auto blobs = *build_collection(std::vector<CollectionEntry>{{"ab", filled(7)}});
  // The count 1 and the name length 2 are each four bytes, lowest byte first, and the name follows
  // without a terminator.
  EXPECT_EQ(blobs.names, (Bytes{1, 0, 0, 0, 2, 0, 0, 0, 'a', 'b'}));
  // Two hashes of 32 bytes: element 0 is the root of the names blob and element 1 is the entry's
  // own hash, so byte 32 is the first byte of filled(7).
  ASSERT_EQ(blobs.hash_seq.size(), 64u);
  EXPECT_TRUE(std::equal(blobs.hash_seq.begin(), blobs.hash_seq.begin() + 32,
                         build_tree(blobs.names).root.begin()));
  EXPECT_EQ(blobs.hash_seq[32], 7);
}

TEST(Collection, BuildRefusesNamesThatAreNotUtf8) {
  for (const std::string name : {"\xff", "a\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"}) {
    EXPECT_FALSE(build_collection(std::vector<CollectionEntry>{{name, filled(0)}})) << name;
  }
}

TEST(Collection, ParseRefusesMalformedNames) {
  struct Case {
    std::string name;
    Bytes names;
    size_t entries;  // hashes after element 0
  };
  const std::vector<Case> cases = {
      {"empty names blob", {}, 0},
      {"truncated count", {0, 0, 0}, 0},
      {"count above the sequence", {2, 0, 0, 0, 0, 0, 0, 0}, 1},
      {"count below the sequence", {0, 0, 0, 0}, 1},
      {"huge count, short sequence", {0xff, 0xff, 0xff, 0xff}, 0},
      {"truncated length", {1, 0, 0, 0, 0, 0}, 1},
      {"length past the end", {1, 0, 0, 0, 3, 0, 0, 0, 'a', 'b'}, 1},
      {"huge length", {1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 'a'}, 1},
      {"not UTF-8", {1, 0, 0, 0, 2, 0, 0, 0, 0xc3, 0x28}, 1},
      {"bytes after the last name", {1, 0, 0, 0, 1, 0, 0, 0, 'a', 'b'}, 1},
  };
  for (const Case& c : cases) {
    // Element 0 is the true root of the malformed bytes, so the hash check passes and the refusal
    // has to come from the count, a length or the text. In "length past the end", for example, the
    // length says 3 but two bytes remain.
    std::vector<Hash> sequence{build_tree(c.names).root};
    for (size_t i = 0; i < c.entries; ++i) sequence.push_back(filled(static_cast<uint8_t>(i)));
    const auto parsed = parse_collection(sequence, c.names);
    EXPECT_FALSE(parsed) << c.name;
  }
  // A count of zero with no further hashes is a valid collection. The same bytes are then refused
  // under a wrong element 0 and under an empty sequence, which shows that the hash is checked too.
  const Bytes valid = {0, 0, 0, 0};
  EXPECT_TRUE(parse_collection(std::vector<Hash>{build_tree(valid).root}, valid));
  EXPECT_FALSE(parse_collection(std::vector<Hash>{filled(9)}, valid)) << "names blob hash";
  EXPECT_FALSE(parse_collection({}, valid)) << "no element 0";
}

TEST(Utf8, StrictForms) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9", true},
      {"\xef\xbf\xbf", true},
      {"\xf4\x8f\xbf\xbf", true},
      {"\x80", false},
      {"\xc1\xbf", false},
      {"\xe0\x9f\xbf", false},
      {"\xf0\x8f\xbf\xbf", false},
      {"\xed\xbf\xbf", false},
      {"\xf4\x90\x80\x80", false},
      {"\xf8\x88\x80\x80\x80", false},
      {"\xc3", false},
      {"\xc3\x41", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << text;
}

TEST(Utf8, LossyFormReplacesEachBadByteAndKeepsTheRest) {
  // Replacement goes by byte, not by sequence: a refused three-byte form gives three replacement
  // characters, while a lead byte followed by 'A' costs one and keeps the 'A'. The literal is
  // split before "b" because a hex escape would otherwise take that letter as another digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain\xc3\xa9", "plain\xc3\xa9"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xc3\x41", "\xef\xbf\xbd" "A"},
      {"\xed\xbf\xbf", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& [raw, shown] : cases) {
    EXPECT_EQ(to_utf8_lossy(raw), shown);
    EXPECT_TRUE(is_valid_utf8(to_utf8_lossy(raw)));
  }
}

}  // namespace
}  // namespace vorel::blobs
