/*
 * Fills the caller's whole span from libsodium's generator, after ensure_sodium has run.
 */
#include "platform/crypto/random.h"

#include <sodium.h>

#include "platform/crypto/sodium_init.h"

namespace vorel::crypto {

void fill_random(std::span<uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

}  // namespace vorel::crypto
