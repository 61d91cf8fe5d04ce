// Lowercase RFC 4648 base32 without padding: the form blob and document tickets take in text,
// and the endpoint id in a DNS label.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace vorel {

std::string base32_encode(std::span<const uint8_t> data);

// Errors (kInvalidArgument): a character outside "a-z2-7", a length no encoding has, or nonzero
// bits after the last whole byte (so each byte string has one text form).
[[nodiscard]] Result<std::vector<uint8_t>> base32_decode(std::string_view text);

}  // namespace vorel
