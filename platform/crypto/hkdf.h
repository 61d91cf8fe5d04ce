// HKDF-SHA256 (RFC 5869) over libsodium's HMAC-SHA256.
//
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace vorel::crypto {

using Sha256Prk = std::array<uint8_t, 32>;

Sha256Prk hkdf_sha256_extract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm);

// REQUIRES: length <= 255 * 32.
std::vector<uint8_t> hkdf_sha256_expand(const Sha256Prk& prk, std::span<const uint8_t> info,
                                        size_t length);

}  // namespace vorel::crypto
