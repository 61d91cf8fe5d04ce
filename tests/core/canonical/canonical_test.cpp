/*
 * Pins the canonical byte encoding from both sides: exact bytes for the writers, exact error text
 * with offsets for the readers, and a mixed buffer that must read back to the values put in.
 * Writers append to a buffer the caller owns. Readers take the input and a position, which they
 * move past what they consumed, so consecutive reads must follow the order of the writes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/src/canonical/reader.h"
#include "core/src/canonical/writer.h"

namespace vorel::canonical {
namespace {

using Bytes = std::vector<uint8_t>;

// Value is deduced apart from the writer's own parameter type, so a plain literal such as 0 or
// "abc" converts at the inner call.
template <typename Write, typename Value>
Bytes written(Write write, Value value) {
  Buffer out;
  write(out, value);
  return out;
}

TEST(CanonicalWriter, ItemLayouts) {
  EXPECT_EQ(written(write_varint, 0), Bytes{0x00});
  EXPECT_EQ(written(write_varint, 127), Bytes{0x7F});
  EXPECT_EQ(written(write_varint, 128), (Bytes{0x80, 0x01}));
  // Seven bits per byte, lowest first: 300 is 2 * 128 + 44, so 44 (0x2C) goes out with the
  // continuation bit as 0xAC, then 2.
  EXPECT_EQ(written(write_varint, 300), (Bytes{0xAC, 0x02}));
  EXPECT_EQ(written(write_varint, UINT64_MAX),
            (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  EXPECT_EQ(written(write_zigzag_i32, -1), Bytes{0x01});
  EXPECT_EQ(written(write_zigzag_i32, -2), Bytes{0x03});
  // Zigzag maps n >= 0 to 2n and n < 0 to -2n - 1, so the two extremes become 4294967294 and
  // 4294967295 and still fit in five bytes.
  EXPECT_EQ(written(write_zigzag_i32, 2147483647), (Bytes{0xFE, 0xFF, 0xFF, 0xFF, 0x0F}));
  EXPECT_EQ(written(write_zigzag_i32, INT32_MIN), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
  EXPECT_EQ(written(write_string, ""), Bytes{0x02});
  EXPECT_EQ(written(write_string, "abc"), (Bytes{0x0E, 'a', 'b', 'c'}));
  // The header is a varint of length * 4 + 2. For 40 bytes that is 162, which no longer fits in
  // seven bits, so the first byte is 0x22 with the continuation bit set.
  EXPECT_EQ(written(write_string, std::string(40, 'x'))[0], 0xA2);
  EXPECT_EQ(written(write_list_header, 0), (Bytes{0x00, 0x0C}));
  EXPECT_EQ(written(write_f64_le, 30.0), (Bytes{0, 0, 0, 0, 0, 0, 0x3E, 0x40}));
  EXPECT_EQ(written(write_optional_marker, false), Bytes{0xFD});
}

template <typename Read>
std::string error_of(Read read, const Bytes& input) {
  uint64_t pos = 0;
  auto result = read(input, pos);
  return result ? "ok" : result.error().message();
}

TEST(CanonicalReader, ErrorsNameTheItemAndOffset) {
  struct Case {
    // The readers return different types; wrapping each in a captureless lambda gives them one
    // function pointer type, so a single table can hold them.
    std::string (*run)(const Bytes&);
    Bytes input;
    const char* message;
  };
  const auto varint = [](const Bytes& b) { return error_of(read_varint, b); };
  const auto string = [](const Bytes& b) { return error_of(read_string, b); };
  const auto list = [](const Bytes& b) { return error_of(read_list_header, b); };
  // In the end-of-input messages "have" is the size of the whole input, not what is left after the
  // offset. The zigzag case holds 0x10 << 28, which is 2^32, one more than 32 bits can carry.
  const Case cases[] = {
      {varint, {0x80}, "canonical: unexpected EOF (need 1 bytes at offset 1, have 1)"},
      {varint, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81},
       "canonical: varint too long (more than 10 bytes)"},
      {string, {0x00}, "canonical: string header has non-UTF8 encoding bits (header=0x0)"},
      {string, {0x01}, "canonical: string header has non-UTF8 encoding bits (header=0x1)"},
      {string, {0x1C}, "canonical: string header has non-UTF8 encoding bits (header=0x1c)"},
      {string, {0x0E, 'a', 'b'}, "canonical: unexpected EOF (need 3 bytes at offset 1, have 3)"},
      {string, {0x06, 0xC3}, "canonical: invalid UTF-8 in string: incomplete UTF-8 byte sequence from index 0"},
      {string, {0x0A, 'a', 0xFF}, "canonical: invalid UTF-8 in string: invalid UTF-8 sequence of 1 bytes from index 1"},
      {list, {0x00, 0x08}, "canonical: list element header mismatch (got 0x8, expected 0xc)"},
      {list, {0x05}, "canonical: unexpected EOF (need 1 bytes at offset 1, have 1)"},
      {[](const Bytes& b) { return error_of(read_optional_present, b); }, {0xFF},
       "canonical: invalid optional marker 0xff"},
      {[](const Bytes& b) { return error_of(read_bool, b); }, {0x02},
       "canonical: invalid bool byte 0x2"},
      {[](const Bytes& b) { return error_of(read_zigzag_i32, b); }, {0x80, 0x80, 0x80, 0x80, 0x10},
       "canonical: zigzag i32 out of range (4294967296)"},
      {[](const Bytes& b) { return error_of(read_f64_le, b); }, {1, 2, 3},
       "canonical: unexpected EOF (need 8 bytes at offset 0, have 3)"},
      {[](const Bytes& b) { return error_of(read_bytes_field, b); }, {0x05, 1},
       "canonical: unexpected EOF (need 5 bytes at offset 1, have 2)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.run(c.input), c.message);
}

TEST(CanonicalReader, VarintEdgeForms) {
  uint64_t pos = 0;
  const Bytes max = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  EXPECT_EQ(*read_varint(max, pos), UINT64_MAX);
  EXPECT_EQ(pos, 10u);
  pos = 0;
  // The tenth byte supplies bit 63 only; its 0x02 would be bit 64, so it is lost and the value
  // reads as 0 without an error.
  const Bytes dropped_bits = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02};
  EXPECT_EQ(*read_varint(dropped_bits, pos), 0u);
  pos = 0;
  EXPECT_EQ(*read_varint(Bytes{0x80, 0x00}, pos), 0u);  // non-minimal is accepted
}

TEST(CanonicalReader, RoundTripsEveryItem) {
  Buffer out;
  write_zigzag_i32(out, -123456);
  write_string(out, "h\xC3\xA9llo");
  write_bytes_field(out, Bytes{1, 2, 3});
  write_bool(out, true);
  write_optional_marker(out, true);
  write_f64_le(out, -0.0);
  uint64_t pos = 0;
  EXPECT_EQ(*read_zigzag_i32(out, pos), -123456);
  EXPECT_EQ(*read_string(out, pos), "h\xC3\xA9llo");
  EXPECT_EQ(*read_bytes_field(out, pos), (Bytes{1, 2, 3}));
  EXPECT_TRUE(*read_bool(out, pos));
  EXPECT_TRUE(*read_optional_present(out, pos));
  // -0.0 compares equal to 0.0, so only the sign bit shows that it survived.
  EXPECT_TRUE(std::signbit(*read_f64_le(out, pos)));
  EXPECT_EQ(pos, out.size());
}

}  // namespace
}  // namespace vorel::canonical
