/*
 * Zeroes secret buffers and compares them by calling libsodium's memory helpers.
 */
#include "platform/crypto/wipe.h"

#include <sodium.h>

namespace vorel::crypto {

void wipe(std::span<uint8_t> secret) { sodium_memzero(secret.data(), secret.size()); }

bool equal_in_constant_time(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // sodium_memcmp takes a single length, so unequal sizes must return before it could read past
  // the shorter span.
  if (a.size() != b.size()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vorel::crypto
