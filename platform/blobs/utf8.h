// Strict UTF-8 as names in collections must be: no overlong forms, no surrogates, nothing above
// U+10FFFF, so every name has one byte form and survives a round trip through any language.
#pragma once

#include <string>
#include <string_view>

namespace vorel::blobs {

bool is_valid_utf8(std::string_view text);
// `text` with every byte that does not start a valid sequence replaced by U+FFFD, for showing
// names that were stored as raw bytes.
std::string to_utf8_lossy(std::string_view text);

}  // namespace vorel::blobs
