/*
 * Builds the byte form of a string map in one pass, relying on the map's own order for the keys,
 * and reads a map back from JSON text.
 */
#include "core/src/signing/canonical_json.h"

#include "core/src/json/fields.h"
#include "core/src/json/writer.h"
#include "core/src/signing/string_map_reader.h"
#include "platform/base/try.h"

namespace vorel::signing {

std::vector<uint8_t> canonical_json(const StringMap& map) {
  std::string text = "{";
  for (const auto& [key, value] : map) {
    // Only the opening brace makes the size 1, so the first pair gets no comma.
    if (text.size() > 1) text.push_back(',');
    json::append_quoted(text, key);
    text.push_back(':');
    json::append_quoted(text, value);
  }
  text.push_back('}');
  return {text.begin(), text.end()};
}

Result<StringMap> string_map_from_json(std::string_view json_text) {
  VOREL_TRY(json::Document document, json::Document::parse(json_text));
  return read_string_map(document, document.root());
}

}  // namespace vorel::signing
