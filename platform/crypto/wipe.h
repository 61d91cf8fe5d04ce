// Zeroing of secret material in a way the compiler may not optimise away.
//
// Any thread.
#pragma once

#include <cstdint>
#include <span>

namespace vorel::crypto {

void wipe(std::span<uint8_t> secret);

}  // namespace vorel::crypto
