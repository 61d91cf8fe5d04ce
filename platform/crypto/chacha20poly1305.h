// ChaCha20-Poly1305 (RFC 8439, 96-bit nonce) over libsodium. The ciphertext is the encrypted
// plaintext followed by the 16-byte tag.
//
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vorel::crypto {

inline constexpr size_t kAeadTagSize = 16;
using AeadKey = std::array<uint8_t, 32>;
using AeadNonce = std::array<uint8_t, 12>;

std::vector<uint8_t> aead_seal(const AeadKey& key, const AeadNonce& nonce,
                               std::span<const uint8_t> associated_data,
                               std::span<const uint8_t> plaintext);

// nullopt when the ciphertext is shorter than the tag or does not authenticate.
std::optional<std::vector<uint8_t>> aead_open(const AeadKey& key, const AeadNonce& nonce,
                                              std::span<const uint8_t> associated_data,
                                              std::span<const uint8_t> ciphertext);

}  // namespace vorel::crypto
