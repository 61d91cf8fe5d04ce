/*
 * Checks that the comparison and wiping helpers for secret bytes give plain, exact results; timing
 * is not measured.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/crypto/wipe.h"

namespace vorel::crypto {
namespace {

using Bytes = std::vector<uint8_t>;

// The altered copies differ only in the first or the last byte, which catches a comparison that
// skips either end.
TEST(SecretBytes, ConstantTimeEqualityIsPlainEquality) {
  const Bytes ticket(32, 0x11);
  Bytes first = ticket, last = ticket;
  first.front() ^= 1;
  last.back() ^= 0x80;
  EXPECT_TRUE(equal_in_constant_time(ticket, Bytes(ticket)));
  EXPECT_FALSE(equal_in_constant_time(ticket, first));
  EXPECT_FALSE(equal_in_constant_time(ticket, last));
  EXPECT_FALSE(equal_in_constant_time(ticket, Bytes(ticket.begin(), ticket.end() - 1)));
  EXPECT_TRUE(equal_in_constant_time({}, {}));
}

TEST(SecretBytes, WipeZeroesEveryByte) {
  Bytes secret(48, 0xA5);
  wipe(secret);
  EXPECT_EQ(secret, Bytes(48, 0));
}

}  // namespace
}  // namespace vorel::crypto
