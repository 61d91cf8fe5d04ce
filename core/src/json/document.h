// A parsed JSON text that remembers where each value ends, so that errors about its content (a
// missing key, a wrong type, an unknown spelling) can name a line and column.
//
// Parsing and syntax checking are nlohmann/json's; this adds positions and a tree that keeps
// object members in input order (a key that occurs twice is found by its last occurrence).
// Values are plain data; a Document is not synchronised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace vorel::json {

struct Value {
  enum class Kind { kNull, kBool, kInteger, kUnsigned, kFloat, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  int64_t integer = 0;    // kInteger: negative numbers
  uint64_t unsigned_ = 0;  // kUnsigned: non-negative integers
  double number = 0.0;    // kFloat
  std::string text;       // kString
  std::vector<Value> items;        // kArray elements, or kObject member values in input order
  std::vector<std::string> keys;   // kObject: the key of each of `items`
  size_t end_offset = 0;  // byte offset just after the value

  // The last member named `key`, or nullptr. REQUIRES: kind == kObject.
  const Value* find(std::string_view key) const;
};

// Nesting deeper than this is refused rather than risk the stack on hostile input.
inline constexpr size_t kMaxDepth = 128;
// A parsed value takes far more room than its text (a "0," in an array costs over a hundred
// bytes in the tree), so the count of values is bounded rather than the length of the text.
inline constexpr size_t kMaxValues = 65536;

class Document {
 public:
  // Parses one JSON value with optional surrounding whitespace. Errors (kInvalidArgument): the
  // parser's message with line and column, e.g.
  // "parse error at line 1, column 2: syntax error while parsing value - ...".
  [[nodiscard]] static Result<Document> parse(std::string_view text);

  const Value& root() const { return root_; }

  // An error whose message is `message` followed by " at line L, column C" of `value`'s end.
  Error error_at(const Value& value, const std::string& message) const;

 private:
  std::string text_;  // the parsed text, kept to turn offsets into lines and columns
  Value root_;
};

// A short name of a value's kind for type errors: "null", "a boolean", "an integer",
// "a number", "a string", "an array", "an object".
std::string_view describe_kind(const Value& value);

}  // namespace vorel::json
