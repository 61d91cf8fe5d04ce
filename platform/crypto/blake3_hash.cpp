/*
 * Hashes one complete buffer with a hasher local to the call; the hex form encodes that same
 * digest, so the two always agree.
 */
#include "platform/crypto/blake3_hash.h"

#include <blake3.h>

#include "platform/crypto/hex.h"

namespace vorel::crypto {

Blake3Digest blake3(std::span<const uint8_t> data) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data.data(), data.size());
  Blake3Digest digest;
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  return digest;
}

std::string blake3_hex(std::span<const uint8_t> data) { return to_hex(blake3(data)); }

}  // namespace vorel::crypto
