/*
 * Turns JSON text into a tree of values that know the byte offset where they end, and turns such
 * offsets into a line and column for error messages. Document::parse runs nlohmann/json's SAX
 * parser over a TrackingIterator, which reports how far it has read through a pointer shared with
 * TreeBuilder. Events reach the builder in text order, and it places each value in the innermost
 * open container. A false return from an event stops the parser, and parse then reads the
 * builder's flags and error text to choose the message.
 */
#include "core/src/json/document.h"

#include <nlohmann/json.hpp>

#include <iterator>

namespace vorel::json {
namespace {

// A character iterator that publishes how far the parser has read, so that SAX events can be
// given the offset at which their value ended.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // Copies share `published`, so it does not matter which copy the parser advances. The
  // constructor publishes nothing, so the caller must first set that pointer to the start of the
  // text.
  TrackingIterator(const char* position, const char** published)
      : position_(position), published_(published) {}
  reference operator*() const { return *position_; }
  TrackingIterator& operator++() {
    *published_ = ++position_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TrackingIterator& other) const { return position_ == other.position_; }

 private:
  const char* position_;
  const char** published_;
};

class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  TreeBuilder(const char* begin, const char** read_up_to) : begin_(begin), read_up_to_(read_up_to) {}

  bool null() override { return scalar(Value{}); }
  bool boolean(bool value) override {
    return scalar(of_kind(Value::Kind::kBool, &Value::boolean, value));
  }
  bool number_integer(number_integer_t value) override {
    return number(of_kind(Value::Kind::kInteger, &Value::integer, value));
  }
  bool number_unsigned(number_unsigned_t value) override {
    return number(of_kind(Value::Kind::kUnsigned, &Value::unsigned_, value));
  }
  bool number_float(number_float_t value, const string_t&) override {
    return number(of_kind(Value::Kind::kFloat, &Value::number, value));
  }
  bool string(string_t& value) override {
    Value v;
    v.kind = Value::Kind::kString;
    v.text = std::move(value);
    return scalar(std::move(v));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Value::Kind::kObject); }
  // The key waits here until slot() attaches it to the value that follows. Opening a nested object
  // uses it up first, so an inner key cannot overwrite an outer one still in use.
  bool key(string_t& value) override {
    pending_key_ = std::move(value);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::Kind::kArray); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // Drop the library's "[json.exception.parse_error.N] " tag; keep its line and column.
    std::string_view what = ex.what();
    const size_t tag_end = what.find("] ");
    error_ = std::string(tag_end == std::string_view::npos ? what : what.substr(tag_end + 2));
    error_position_ = position;
    return false;
  }

  Value root;
  std::string error_;
  size_t error_position_ = 0;  // bytes read when the error was found
  bool too_deep = false;
  bool too_many = false;

 private:
  size_t offset() const { return size_t(*read_up_to_ - begin_); }

  // Where the next value goes: the root, the open array, or the open object under the key;
  // nullptr once the document holds kMaxValues.
  Value* slot() {
    // Scalars and containers both count, keys do not. The check comes before the parent is
    // touched, so a refused value leaves keys and items the same length, as find() needs.
    if (++values_ > kMaxValues) {
      too_many = true;
      return nullptr;
    }
    if (stack_.empty()) return &root;
    Value* parent = stack_.back();
    if (parent->kind == Value::Kind::kObject) parent->keys.push_back(std::move(pending_key_));
    return &parent->items.emplace_back();
  }
  template <typename Field, typename T>
  static Value of_kind(Value::Kind kind, Field Value::*field, T value) {
    Value v;
    v.kind = kind;
    v.*field = static_cast<Field>(value);
    return v;
  }
  bool number(Value value) {
    value.end_offset = number_end();
    return scalar(std::move(value));
  }

  // The lexer knows a number has ended only after reading the character that follows it.
  size_t number_end() const {
    const size_t end = offset();
    const char last = end > 0 ? begin_[end - 1] : '0';
    // For `12,` three bytes are read and the last is a comma, so the number ends at 2. For `12` at
    // the end of the text only two are read and the last is a digit, so it ends at 2 as well.
    const bool in_number = (last >= '0' && last <= '9') || last == '.' || last == 'e' ||
                           last == 'E' || last == '+' || last == '-';
    return in_number ? end : end - 1;
  }
  bool scalar(Value value) {
    // Zero means not yet set. number() has already filled in a corrected end, which is at least 1
    // and must not be overwritten.
    if (value.end_offset == 0) value.end_offset = offset();
    Value* at = slot();
    if (at == nullptr) return false;
    *at = std::move(value);
    return true;
  }
  bool open(Value::Kind kind) {
    if (stack_.size() >= kMaxDepth) {
      too_deep = true;
      return false;
    }
    Value* value = slot();
    if (value == nullptr) return false;
    value->kind = kind;
    stack_.push_back(value);
    return true;
  }
  bool close() {
    // The closing bracket has just been read, so the offset lies just past it.
    stack_.back()->end_offset = offset();
    stack_.pop_back();
    return true;
  }

  const char* begin_;
  const char** read_up_to_;
  size_t values_ = 0;
  std::vector<Value*> stack_;  // the open containers; pointers stay valid as only the top grows
  std::string pending_key_;
};

}  // namespace

const Value* Value::find(std::string_view key) const {
  // Searching backwards makes the last duplicate win: {"a":1,"a":2} gives the value 2. Testing
  // before the decrement ends the loop before the unsigned index can be used after wrapping.
  for (size_t i = keys.size(); i-- > 0;) {
    if (keys[i] == key) return &items[i];
  }
  return nullptr;
}

Result<Document> Document::parse(std::string_view text) {
  const char* read_up_to = text.data();
  TreeBuilder builder(text.data(), &read_up_to);
  const bool ok = nlohmann::json::sax_parse(TrackingIterator(text.data(), &read_up_to),
                                            TrackingIterator(text.data() + text.size(), &read_up_to),
                                            &builder);
  Document document;
  // error_at counts lines in the stored text, so the copy must be made before the error branches
  // below.
  document.text_ = std::string(text);
  // The limits are tested before the syntax result, since stopping at a limit also makes `ok`
  // false while error_ stays empty.
  if (builder.too_deep) {
    Value at;
    at.end_offset = size_t(read_up_to - text.data());
    return fail(document.error_at(at, "JSON nesting deeper than " + std::to_string(kMaxDepth) +
                                          " levels"));
  }
  if (builder.too_many) {
    Value at;
    at.end_offset = size_t(read_up_to - text.data());
    return fail(document.error_at(
        at, "JSON document with more than " + std::to_string(kMaxValues) + " values"));
  }
  if (!ok) {
    // Syntax errors name their line and column; range errors ("number overflow") do not.
    if (builder.error_.find(" at line ") != std::string::npos) {
      return fail(Error::invalid_argument(builder.error_));
    }
    Value at;
    at.end_offset = builder.error_position_;
    return fail(document.error_at(at, builder.error_));
  }
  document.root_ = std::move(builder.root);
  return document;
}

// The column is the number of bytes from the line's start to the value's end, so a multi-byte
// character counts more than once. In a text whose second line is `  "a": 1`, the 1 ends at column
// 8.
Error Document::error_at(const Value& value, const std::string& message) const {
  const std::string_view text = text_;
  const size_t end = std::min(value.end_offset, text.size());
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Error::invalid_argument(message + " at line " + std::to_string(line) + ", column " +
                                 std::to_string(end - line_start));
}

std::string_view describe_kind(const Value& value) {
  switch (value.kind) {
    case Value::Kind::kNull: return "null";
    case Value::Kind::kBool: return "a boolean";
    case Value::Kind::kInteger:
    case Value::Kind::kUnsigned: return "an integer";
    case Value::Kind::kFloat: return "a number";
    case Value::Kind::kString: return "a string";
    case Value::Kind::kArray: return "an array";
    case Value::Kind::kObject: return "an object";
  }
  return "a value";
}

}  // namespace vorel::json
