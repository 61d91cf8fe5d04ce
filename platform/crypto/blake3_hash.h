// BLAKE3 (standard, unkeyed, 32-byte output) over the reference C library with its SIMD code.
//
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace vorel::crypto {

using Blake3Digest = std::array<uint8_t, 32>;

Blake3Digest blake3(std::span<const uint8_t> data);

// The 64 lower-case hex characters of `blake3(data)`.
std::string blake3_hex(std::span<const uint8_t> data);

}  // namespace vorel::crypto
