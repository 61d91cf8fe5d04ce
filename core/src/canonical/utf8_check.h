// Strict UTF-8 validation (no overlong forms, no surrogates, nothing above U+10FFFF).
//
// Pure function; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorel::canonical {

// nullopt for valid UTF-8; otherwise a description of the first invalid sequence with its byte
// index, e.g. "invalid UTF-8 sequence of 1 bytes from index 3" or
// "incomplete UTF-8 byte sequence from index 5".
std::optional<std::string> describe_invalid_utf8(std::string_view text);

}  // namespace vorel::canonical
