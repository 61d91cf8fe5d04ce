/*
 * Converts hashes to and from text through the shared hex codec, adding its own length check and
 * message prefix when parsing.
 */
#include "platform/blobs/hash_text.h"

#include <algorithm>

#include "platform/crypto/hex.h"

namespace vorel::blobs {

std::string hash_to_hex(const Hash& hash) { return crypto::to_hex(hash); }

Result<Hash> parse_hash(std::string_view text) {
  // Exactly 64 characters decode to 32 bytes, so the copy below fills the hash and no more.
  if (text.size() != 2 * sizeof(Hash)) {
    return fail(Error::invalid_argument("invalid hash text: expected 64 hex characters, got " +
                                        std::to_string(text.size())));
  }
  auto bytes = crypto::from_hex(text);
  if (!bytes) {
    return fail(Error::invalid_argument("invalid hash text: " + bytes.error().message()));
  }
  Hash hash{};
  std::copy(bytes->begin(), bytes->end(), hash.begin());
  return hash;
}

}  // namespace vorel::blobs
