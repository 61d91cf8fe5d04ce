/*
 * Copies a parsed JSON object into an ordered map, failing as a whole at the first value that is
 * not a string.
 */
#include "core/src/signing/string_map_reader.h"

#include "core/src/json/fields.h"
#include "platform/base/try.h"

namespace vorel::signing {

Result<StringMap> read_string_map(const json::Document& document, const json::Value& value) {
  VOREL_TRY(json::ObjectView object, json::as_object(document, value));
  StringMap map;
  const json::Value& members = object.value();
  for (size_t i = 0; i < members.keys.size(); ++i) {
    // keys and items run in parallel, so one index serves both.
    VOREL_TRY(std::string text, json::as_string(document, members.items[i]));
    map.insert_or_assign(members.keys[i], std::move(text));
  }
  return map;
}

}  // namespace vorel::signing
