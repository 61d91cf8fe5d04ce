// The operating system's random source.
//
// Any thread. The source does not fail once the process has it (libsodium stops the process
// when the kernel refuses, rather than hand out weak bytes).
#pragma once

#include <cstdint>
#include <span>

namespace vorel::crypto {

void fill_random(std::span<uint8_t> out);

}  // namespace vorel::crypto
