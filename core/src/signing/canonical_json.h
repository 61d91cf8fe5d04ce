// Canonical JSON of a string-to-string map: compact, keys in ascending order of their UTF-8
// bytes, strings escaped the fixed way (see core/src/json/writer.h). Embedded in credential
// signing bytes, so its bytes must never change.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace vorel::signing {

// std::map's order on std::string is the byte order the canonical form needs.
using StringMap = std::map<std::string, std::string>;

std::vector<uint8_t> canonical_json(const StringMap& map);

// Reads a JSON object whose values are all strings (a repeated key keeps its last value).
// Errors (kInvalidArgument): the JSON reader's message with line and column.
[[nodiscard]] Result<StringMap> string_map_from_json(std::string_view json_text);

}  // namespace vorel::signing
