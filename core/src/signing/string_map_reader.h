// Reads a JSON object of strings from a parsed document into a map; a repeated key keeps its
// last value. Errors (kInvalidArgument): wrong types, with line and column.
#pragma once

#include "core/src/json/document.h"
#include "core/src/signing/canonical_json.h"

namespace vorel::signing {

[[nodiscard]] Result<StringMap> read_string_map(const json::Document& document,
                                                const json::Value& value);

}  // namespace vorel::signing
