// Typed reads from a parsed JSON document, with errors that name the missing key, the expected
// type or the accepted spellings, followed by the line and column of the offending value:
//   missing key "name" at line 1, column 42
//   invalid type: expected a string, found an integer at line 3, column 12
//   invalid value: integer 4294967296 is out of range for i32 at line 1, column 20
//   unknown variant "Unary", expected one of "unary", "server_stream" at line 2, column 9
//
// Pure functions over a Document; all errors are kInvalidArgument.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/json/document.h"

namespace vorel::json {

// An object value of a document.
class ObjectView {
 public:
  ObjectView(const Document& document, const Value& object) : document_(&document), object_(&object) {}

  [[nodiscard]] Result<const Value*> required(std::string_view key) const;
  // nullptr when the key is absent.
  const Value* optional(std::string_view key) const { return object_->find(key); }
  const Value& value() const { return *object_; }
  const Document& document() const { return *document_; }

 private:
  const Document* document_;
  const Value* object_;
};

[[nodiscard]] Result<ObjectView> as_object(const Document& document, const Value& value);
[[nodiscard]] Result<std::span<const Value>> as_array(const Document& document, const Value& value);
[[nodiscard]] Result<std::string> as_string(const Document& document, const Value& value);
[[nodiscard]] Result<bool> as_bool(const Document& document, const Value& value);
[[nodiscard]] Result<int32_t> as_i32(const Document& document, const Value& value);
[[nodiscard]] Result<uint64_t> as_u64(const Document& document, const Value& value);
// Any JSON number.
[[nodiscard]] Result<double> as_f64(const Document& document, const Value& value);

// The index of the string value in `names`; `aliases` maps further spellings to indices.
struct Alias {
  std::string_view spelling;
  size_t index;
};
[[nodiscard]] Result<size_t> as_variant(const Document& document, const Value& value,
                                        std::span<const std::string_view> names,
                                        std::span<const Alias> aliases = {});

}  // namespace vorel::json
