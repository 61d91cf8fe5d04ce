// Hexadecimal text of byte strings: lower-case output, either case accepted on input.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace vorel::crypto {

// Two lower-case digits per byte, most significant nibble first.
std::string to_hex(std::span<const uint8_t> bytes);

// Decodes hex text of either case. Errors (kInvalidArgument), with these exact texts:
// "Odd number of digits" for an odd length (checked first), and
// "Invalid character 'c' at position i" for the first non-hex character.
[[nodiscard]] Result<std::vector<uint8_t>> from_hex(std::string_view text);

}  // namespace vorel::crypto
