// Blob contents, hex helpers and scratch directories shared by the blob tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/blobs/decode.h"
#include "platform/blobs/encode.h"
#include "platform/blobs/store.h"
#include "platform/blobs/tree.h"
#include "platform/crypto/hex.h"
#include "tests/support/temp_dir.h"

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
inline Hash import(BlobStore& store, std::span<const uint8_t> data,
                   BlobFormat format = BlobFormat::kRaw) {
  auto imported = store.import_bytes(data, format);
  EXPECT_TRUE(imported);
  return imported ? imported->hash : Hash{};
}

// Sends `ranges` of `hash` from one store to another through the verified stream.
inline void transfer(const BlobStore& from, BlobStore& to, const Hash& hash, uint64_t size,
                     const RangeSet& ranges) {
  ASSERT_TRUE(to.begin_partial(hash, size));
  std::vector<uint8_t> stream;
  ASSERT_TRUE(encode_ranges(size, ranges, from.reader(hash), [&](std::span<const uint8_t> b) {
    stream.insert(stream.end(), b.begin(), b.end());
    return Status{};
  }));
  auto decoder = RangeDecoder::create(
      hash, size, ranges,
      {[&](uint64_t slot, std::span<const uint8_t, kParentSize> node) {
         return to.put_parent(hash, slot, node);
       },
       // The decoder verifies the last group under the size it was given, and with it the size.
       [&](uint64_t group, std::span<const uint8_t> bytes) {
         return to.put_group(hash, group, bytes, group + 1 == group_count(size));
       }});
  ASSERT_TRUE(decoder);
  auto used = decoder->feed(stream);
  ASSERT_TRUE(used) << used.error().message();
  ASSERT_TRUE(decoder->finish());
}

using vorel::testing::TempDir;

}  // namespace vorel::blobs::test
