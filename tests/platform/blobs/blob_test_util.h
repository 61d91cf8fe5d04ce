// Blob contents and hex helpers shared by the blob tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <span>

#include "platform/blobs/memory_store.h"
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

// A hash of one repeated byte: a name for a blob the test never stores.
inline Hash filled(uint8_t byte) {
  Hash hash;
  hash.fill(byte);
  return hash;
}

// Imports `data`, failing the test (and returning a zero hash) if the store refuses.
inline Hash import(MemoryStore& store, std::span<const uint8_t> data,
                   BlobFormat format = BlobFormat::kRaw) {
  auto imported = store.import_bytes(data, format);
  EXPECT_TRUE(imported);
  return imported ? imported->hash : Hash{};
}

}  // namespace vorel::blobs::test
