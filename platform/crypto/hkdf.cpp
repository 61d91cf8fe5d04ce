#include "platform/crypto/hkdf.h"

#include <sodium.h>

#include <algorithm>

#include "platform/crypto/sodium_init.h"

namespace vorel::crypto {

Sha256Prk hkdf_sha256_extract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  ensure_sodium();
  crypto_auth_hmacsha256_state state;
  // An empty salt is a key of no bytes; its span may hold a null pointer, which the library
  // must not be handed even for a length of zero.
  static constexpr uint8_t kNoSalt[1] = {};
  crypto_auth_hmacsha256_init(&state, salt.empty() ? kNoSalt : salt.data(), salt.size());
  crypto_auth_hmacsha256_update(&state, ikm.data(), ikm.size());
  Sha256Prk prk;
  crypto_auth_hmacsha256_final(&state, prk.data());
  sodium_memzero(&state, sizeof state);
  return prk;
}

std::vector<uint8_t> hkdf_sha256_expand(const Sha256Prk& prk, std::span<const uint8_t> info,
                                        size_t length) {
  ensure_sodium();
  std::vector<uint8_t> okm;
  okm.reserve(length);
  std::array<uint8_t, 32> block{};
  for (uint8_t counter = 1; okm.size() < length; ++counter) {
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, prk.data(), prk.size());
    if (counter > 1) crypto_auth_hmacsha256_update(&state, block.data(), block.size());
    crypto_auth_hmacsha256_update(&state, info.data(), info.size());
    crypto_auth_hmacsha256_update(&state, &counter, 1);
    crypto_auth_hmacsha256_final(&state, block.data());
    sodium_memzero(&state, sizeof state);
    const size_t take = std::min(block.size(), length - okm.size());
    okm.insert(okm.end(), block.begin(), block.begin() + take);
  }
  sodium_memzero(block.data(), block.size());
  return okm;
}

}  // namespace vorel::crypto
