// Hash sequences: the byte layout and the lengths a peer's copy may not have.
#include "platform/blobs/hash_seq.h"

#include <gtest/gtest.h>

namespace vorel::blobs {
namespace {

// Encodes hashes into one flat byte string and parses it back, checking that each 32-byte hash
// keeps its place, then checks the lengths and counts that are refused.
TEST(HashSeq, RoundTripsInOrder) {
  std::vector<Hash> hashes(3);
  for (size_t i = 0; i < hashes.size(); ++i) hashes[i].fill(static_cast<uint8_t>(i + 1));
  const auto bytes = *encode_hash_seq(hashes);
  ASSERT_EQ(bytes.size(), 96u);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[32], 2);
  EXPECT_EQ(bytes[95], 3);
  EXPECT_EQ(*parse_hash_seq(bytes), hashes);
  EXPECT_TRUE(parse_hash_seq({})->empty());
}

TEST(HashSeq, RefusesPartialHashesAndTooMany) {
  for (const size_t length : {1u, 31u, 33u, 95u}) {
    EXPECT_FALSE(parse_hash_seq(std::vector<uint8_t>(length))) << length;
  }
  // The limit is inclusive: exactly kMaxChildren hashes parse, while one more is refused by the
  // parser and the encoder alike.
  EXPECT_TRUE(parse_hash_seq(std::vector<uint8_t>(kMaxChildren * 32)));
  EXPECT_FALSE(parse_hash_seq(std::vector<uint8_t>((kMaxChildren + 1) * 32)));
  EXPECT_FALSE(encode_hash_seq(std::vector<Hash>(kMaxChildren + 1)));
}

}  // namespace
}  // namespace vorel::blobs
