/*
 * Reads parsed JSON values as C++ types and refuses a value of the wrong kind or range with an
 * error that gives its position. The as_ functions test the value's kind before using the matching
 * field, and wrong_type builds the shared message for a mismatch. The Document is passed along so
 * that its error_at can turn the value's end offset into a line and column.
 */
#include "core/src/json/fields.h"

#include <limits>

#include "core/src/json/writer.h"

namespace vorel::json {
namespace {

Error wrong_type(const Document& document, const Value& value, std::string_view expected) {
  return document.error_at(value, "invalid type: expected " + std::string(expected) + ", found " +
                                      std::string(describe_kind(value)));
}

}  // namespace

// An absent key has no position of its own, so the error points at the end of the object that
// lacks it.
Result<const Value*> ObjectView::required(std::string_view key) const {
  const Value* value = object_->find(key);
  if (value == nullptr) return fail(document_->error_at(*object_, "missing key " + quote(key)));
  return value;
}

Result<ObjectView> as_object(const Document& document, const Value& value) {
  if (value.kind != Value::Kind::kObject) return fail(wrong_type(document, value, "an object"));
  return ObjectView(document, value);
}

// The span views the value's own items, so the document must outlive it.
Result<std::span<const Value>> as_array(const Document& document, const Value& value) {
  if (value.kind != Value::Kind::kArray) return fail(wrong_type(document, value, "an array"));
  return std::span<const Value>(value.items);
}

Result<std::string> as_string(const Document& document, const Value& value) {
  if (value.kind != Value::Kind::kString) return fail(wrong_type(document, value, "a string"));
  return value.text;
}

Result<bool> as_bool(const Document& document, const Value& value) {
  if (value.kind != Value::Kind::kBool) return fail(wrong_type(document, value, "a boolean"));
  return value.boolean;
}

// The parser gives kInteger for integers written with a minus sign and kUnsigned for the others,
// so each branch needs one bound: -2147483649 and 2147483648 are refused, while -2147483648 and
// 2147483647 are accepted. A number such as 1.0 is kFloat and so counts as a wrong type.
Result<int32_t> as_i32(const Document& document, const Value& value) {
  const auto out_of_range = [&](const std::string& number) {
    return document.error_at(value, "invalid value: integer " + number + " is out of range for i32");
  };
  if (value.kind == Value::Kind::kInteger) {
    if (value.integer < std::numeric_limits<int32_t>::min()) {
      return fail(out_of_range(std::to_string(value.integer)));
    }
    return static_cast<int32_t>(value.integer);
  }
  if (value.kind == Value::Kind::kUnsigned) {
    if (value.unsigned_ > uint64_t(std::numeric_limits<int32_t>::max())) {
      return fail(out_of_range(std::to_string(value.unsigned_)));
    }
    return static_cast<int32_t>(value.unsigned_);
  }
  return fail(wrong_type(document, value, "an i32 integer"));
}

Result<uint64_t> as_u64(const Document& document, const Value& value) {
  if (value.kind == Value::Kind::kUnsigned) return value.unsigned_;
  if (value.kind == Value::Kind::kInteger) {
    return fail(document.error_at(value, "invalid value: integer " + std::to_string(value.integer) +
                                             " is out of range for u64"));
  }
  return fail(wrong_type(document, value, "a u64 integer"));
}

// Integers above 2^53 may be rounded to a nearby double: 9007199254740993 becomes
// 9007199254740992.
Result<double> as_f64(const Document& document, const Value& value) {
  switch (value.kind) {
    case Value::Kind::kFloat: return value.number;
    case Value::Kind::kInteger: return static_cast<double>(value.integer);
    case Value::Kind::kUnsigned: return static_cast<double>(value.unsigned_);
    default: return fail(wrong_type(document, value, "a number"));
  }
}

// The match is exact, case included, and names are tried before aliases. An alias gives the index
// it carries, so several spellings can stand for one entry.
Result<size_t> as_variant(const Document& document, const Value& value,
                          std::span<const std::string_view> names, std::span<const Alias> aliases) {
  auto text = as_string(document, value);
  if (!text) return fail(text.error());
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *text) return i;
  }
  for (const Alias& alias : aliases) {
    if (alias.spelling == *text) return alias.index;
  }
  std::string accepted;
  for (std::string_view name : names) accepted += (accepted.empty() ? "" : ", ") + quote(name);
  for (const Alias& alias : aliases) accepted += ", " + quote(alias.spelling);
  return fail(document.error_at(value, "unknown variant " + quote(*text) + ", expected one of " +
                                           accepted));
}

}  // namespace vorel::json
