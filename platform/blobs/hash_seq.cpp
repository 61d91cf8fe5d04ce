/*
 * Converts between a list of hashes and its blob content, the hashes end to end with no header or
 * count. Both directions apply the same limit, so parse_hash_seq accepts whatever encode_hash_seq
 * produces.
 */
#include "platform/blobs/hash_seq.h"

#include <algorithm>
#include <string>

namespace vorel::blobs {

Result<std::vector<uint8_t>> encode_hash_seq(std::span<const Hash> hashes) {
  if (hashes.size() > kMaxChildren) {
    return fail(Error::invalid_argument("hash sequence of " + std::to_string(hashes.size()) +
                                        " hashes exceeds the limit of 2^20"));
  }
  std::vector<uint8_t> out;
  out.reserve(hashes.size() * sizeof(Hash));
  for (const Hash& hash : hashes) out.insert(out.end(), hash.begin(), hash.end());
  return out;
}

Result<std::vector<Hash>> parse_hash_seq(std::span<const uint8_t> content) {
  // 70 bytes leave a remainder of 6 and are refused; empty content passes and gives an empty list.
  if (content.size() % sizeof(Hash) != 0) {
    return fail(Error::protocol("hash sequence length " + std::to_string(content.size()) +
                                " is not a multiple of 32"));
  }
  const size_t count = content.size() / sizeof(Hash);
  // Checked before the vector is sized, which caps it at 32 MiB of hashes.
  if (count > kMaxChildren) {
    return fail(Error::protocol("hash sequence of " + std::to_string(count) +
                                " hashes exceeds the limit of 2^20"));
  }
  std::vector<Hash> hashes(count);
  for (size_t i = 0; i < count; ++i) {
    std::copy_n(content.begin() + i * sizeof(Hash), sizeof(Hash), hashes[i].begin());
  }
  return hashes;
}

}  // namespace vorel::blobs
