// MurmurHash3_x64_128 (the standard smhasher function), which the cross-language record format
// uses to fingerprint a type's meta data.
//
// Pure function; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace vorel::fory {

// Both 64-bit output words, h1 first.
std::array<uint64_t, 2> murmur3_x64_128(std::span<const uint8_t> data, uint32_t seed);

}  // namespace vorel::fory
