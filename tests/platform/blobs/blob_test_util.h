// Blob contents and hex helpers shared by the blob tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/blobs/tree.h"
#include "platform/crypto/hex.h"

namespace vorel::blobs::test {

// Byte i is i mod 251, the rule of the shared BLAKE3 vectors: no period of a power of two, so a
// group or chunk put in the wrong place hashes differently.
inline std::vector<uint8_t> pattern(uint64_t size) {
  std::vector<uint8_t> data(size);
  for (uint64_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i % 251);
  return data;
}

inline std::string hex(const Hash& hash) { return crypto::to_hex(hash); }

}  // namespace vorel::blobs::test
