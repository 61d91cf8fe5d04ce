// Handling of secret material: zeroing that the compiler may not optimise away, and comparison
// in time that does not depend on where the bytes differ.
//
// Any thread.
#pragma once

#include <cstdint>
#include <span>

namespace vorel::crypto {

void wipe(std::span<uint8_t> secret);

// True when both spans hold the same bytes; spans of different sizes are never equal.
bool equal_in_constant_time(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace vorel::crypto
