/*
 * Pins the exact text the JSON writer produces and the errors that the parser and the typed field
 * readers report. Parsing gives a document with a tree of values, and the readers take the
 * document along with a value so that a wrong type or range can be reported by line and column.
 * Further tests hold the parser to its bounds on nesting and on the number of values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/src/json/document.h"
#include "core/src/json/fields.h"
#include "core/src/json/writer.h"

namespace vorel::json {
namespace {

std::string double_text(double value) {
  std::string out;
  append_double(out, value);
  return out;
}

TEST(JsonWriter, DoublesInShortestRoundTripForm) {
  // Whole numbers keep a ".0". Plain notation still holds at 1e15 and 1e-5, while 1e16 and 1.25e-6
  // take an exponent. JSON has no NaN or infinity, so both become null.
  const std::pair<double, const char*> cases[] = {
      {30.0, "30.0"},     {0.25, "0.25"},     {1e16, "1e+16"},   {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},           {1e-5, "0.00001"}, {1.25e-6, "1.25e-6"},
      {-2.5, "-2.5"},     {0.0, "0.0"},       {-0.0, "-0.0"},    {0.1, "0.1"},
      {123456.789, "123456.789"},             {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(double_text(value), text);
}

TEST(JsonWriter, EscapesOnlyWhatTheFormFixes) {
  EXPECT_EQ(quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(quote("\b\t\n\f\r"), R"("\b\t\n\f\r")");
  EXPECT_EQ(quote(std::string("\x01\x1f", 2)), R"("\u0001\u001f")");
  EXPECT_EQ(quote("a/b\x7F\xC3\xA9"), "\"a/b\x7F\xC3\xA9\"");
}

TEST(JsonDocument, ErrorsCarryLineAndColumn) {
  auto document = Document::parse("{\n  \"a\": 1,\n  \"b\": \"x\"\n}");
  ASSERT_TRUE(document);
  auto object = as_object(*document, document->root());
  ASSERT_TRUE(object);
  // Positions name the last character of a value. A missing key has no value, so the error points
  // at the closing brace of the object.
  EXPECT_EQ(object->required("c").error().message(), "missing key \"c\" at line 4, column 1");
  EXPECT_EQ(as_string(*document, *object->optional("a")).error().message(),
            "invalid type: expected a string, found an integer at line 2, column 8");
  static constexpr std::string_view kNames[] = {"y", "z"};
  // The string "x" fills columns 8 to 10, and its closing quote is the place reported.
  EXPECT_EQ(as_variant(*document, *object->optional("b"), kNames).error().message(),
            "unknown variant \"x\", expected one of \"y\", \"z\" at line 3, column 10");
}

TEST(JsonDocument, SyntaxErrorsAndTrailingText) {
  auto trailing = Document::parse("{} x");
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(trailing.error().message().starts_with("parse error at line 1, column 4"))
      << trailing.error().message();
  EXPECT_TRUE(Document::parse("  {}  \n"));
  auto overflow = Document::parse("[\n 1e999]");
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(), "number overflow parsing '1e999' at line 2, column 6");
}

TEST(JsonDocument, RefusesDeepNestingWithoutRecursingIntoIt) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto document = Document::parse(deep);
  ASSERT_FALSE(document);
  // 128 open brackets are accepted and the 129th is refused, so the depth reached does not grow
  // with the input.
  EXPECT_EQ(document.error().message(),
            "JSON nesting deeper than 128 levels at line 1, column 129");
}

// A long array of small values would cost a hundred times its text in the tree.
TEST(JsonDocument, RefusesMoreValuesThanTheBound) {
  auto array_of = [](size_t count) {
    std::string text = "[";
    for (size_t i = 0; i < count; ++i) text += i == 0 ? "0" : ",0";
    return text + "]";
  };
  EXPECT_TRUE(Document::parse(array_of(kMaxValues - 1)));  // the array itself is a value too
  auto refused = Document::parse(array_of(4 * kMaxValues));
  ASSERT_FALSE(refused);
  // With the array counted, the 65536th element is one value too many. Element n stands at column
  // 2n, here 131072, and the error points at the comma after it.
  EXPECT_EQ(refused.error().display(),
            "JSON document with more than 65536 values at line 1, column 131073");
}

TEST(JsonFields, IntegerRanges) {
  auto document = Document::parse("[2147483648, -2147483649, -1, 1.5]");
  ASSERT_TRUE(document);
  const auto& items = document->root().items;
  EXPECT_EQ(as_i32(*document, items[0]).error().message(),
            "invalid value: integer 2147483648 is out of range for i32 at line 1, column 11");
  EXPECT_FALSE(as_i32(*document, items[1]));
  EXPECT_FALSE(as_u64(*document, items[2]));
  // A fraction is refused, not truncated.
  EXPECT_FALSE(as_i32(*document, items[3]));
  EXPECT_EQ(*as_f64(*document, items[3]), 1.5);
}

}  // namespace
}  // namespace vorel::json
