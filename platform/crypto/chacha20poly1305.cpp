/*
 * Seals and opens messages with libsodium's one-shot calls, the tag travelling at the end of the
 * ciphertext. Both directions need the same key, nonce and associated data. A nonce must not be
 * used twice under one key.
 */
#include "platform/crypto/chacha20poly1305.h"

#include <sodium.h>

#include "platform/crypto/sodium_init.h"

namespace vorel::crypto {

std::vector<uint8_t> aead_seal(const AeadKey& key, const AeadNonce& nonce,
                               std::span<const uint8_t> associated_data,
                               std::span<const uint8_t> plaintext) {
  ensure_sodium();
  // The output is exactly this long, so `written` need not be consulted.
  std::vector<uint8_t> ciphertext(plaintext.size() + kAeadTagSize);
  unsigned long long written = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(ciphertext.data(), &written, plaintext.data(),
                                            plaintext.size(), associated_data.data(),
                                            associated_data.size(), nullptr, nonce.data(),
                                            key.data());
  return ciphertext;
}

std::optional<std::vector<uint8_t>> aead_open(const AeadKey& key, const AeadNonce& nonce,
                                              std::span<const uint8_t> associated_data,
                                              std::span<const uint8_t> ciphertext) {
  // Keeps the subtraction below from wrapping; exactly 16 bytes is valid input and opens to an
  // empty plaintext.
  if (ciphertext.size() < kAeadTagSize) return std::nullopt;
  ensure_sodium();
  std::vector<uint8_t> plaintext(ciphertext.size() - kAeadTagSize);
  unsigned long long written = 0;
  // Nonzero means the tag did not match, and the buffer is dropped without reaching the caller.
  if (crypto_aead_chacha20poly1305_ietf_decrypt(plaintext.data(), &written, nullptr,
                                                ciphertext.data(), ciphertext.size(),
                                                associated_data.data(), associated_data.size(),
                                                nonce.data(), key.data()) != 0) {
    return std::nullopt;
  }
  return plaintext;
}

}  // namespace vorel::crypto
