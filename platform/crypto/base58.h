// Base58 text of byte strings with the Bitcoin alphabet, without checksum: each leading zero
// byte is one leading '1'.
//
// Pure functions; any thread. Both directions are quadratic in the length, which suits the short
// records (tickets, keys) they are used for.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace vorel::crypto {

std::string base58_encode(std::span<const uint8_t> bytes);

// Errors (kInvalidArgument), with these exact texts, i being the byte index in `text`:
// "provided string contained invalid character 'c' at byte i" for an ASCII character outside
// the alphabet, "provided string contained non-ascii character starting at byte i" otherwise.
[[nodiscard]] Result<std::vector<uint8_t>> base58_decode(std::string_view text);

}  // namespace vorel::crypto
