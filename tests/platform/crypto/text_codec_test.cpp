/*
 * Pins the exact text that the hex and Base58 codecs produce, the bytes they read back, and the
 * wording and position in their errors.
 */
#include <gtest/gtest.h>

#include "platform/crypto/base58.h"
#include "platform/crypto/hex.h"

namespace vorel::crypto {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Hex, RoundTripsInLowerCaseAndAcceptsUpperCase) {
  EXPECT_EQ(to_hex(Bytes{0x00, 0xAB, 0x7F}), "00ab7f");
  EXPECT_EQ(*from_hex("00AbcD"), (Bytes{0x00, 0xAB, 0xCD}));
  EXPECT_EQ(*from_hex(""), Bytes{});
}

TEST(Hex, ErrorsNameTheProblem) {
  // Length is judged before characters: "zz0" is reported as odd although its first digit is
  // already invalid. Positions count from zero.
  EXPECT_EQ(from_hex("abc").error().message(), "Odd number of digits");
  EXPECT_EQ(from_hex("abcg").error().message(), "Invalid character 'g' at position 3");
  EXPECT_EQ(from_hex("zz0").error().message(), "Odd number of digits");
}

TEST(Base58, KnownEncodingsWithLeadingZeros) {
  EXPECT_EQ(base58_encode(Bytes{}), "");
  // Each leading zero byte becomes one '1', and the remaining value 1 is written as '2'.
  EXPECT_EQ(base58_encode(Bytes{0, 0, 1}), "112");
  EXPECT_EQ(base58_encode(Bytes{'h', 'e', 'l', 'l', 'o'}), "Cn8eVZg");
  EXPECT_EQ(*base58_decode("Cn8eVZg"), (Bytes{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(*base58_decode("111"), (Bytes{0, 0, 0}));
}

// Data is checked before it grows, covering lengths 0 to 299. Its first byte is zero, as is every
// third one after it.
TEST(Base58, RoundTripsEveryLengthOfAPattern) {
  Bytes data;
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(*base58_decode(base58_encode(data)), data);
    data.push_back(static_cast<uint8_t>(i % 3 == 0 ? 0 : i * 37));
  }
}

TEST(Base58, RefusesCharactersOutsideTheAlphabet) {
  EXPECT_EQ(base58_decode("abc0").error().message(),
            "provided string contained invalid character '0' at byte 3");
  // The offset is that of the first byte of the two-byte character.
  EXPECT_EQ(base58_decode("ab\xc3\xa9").error().message(),
            "provided string contained non-ascii character starting at byte 2");
}

}  // namespace
}  // namespace vorel::crypto
