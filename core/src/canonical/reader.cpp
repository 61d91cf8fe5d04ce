/*
 * Decodes single items of the canonical binary format, the inverse of the functions in writer.cpp.
 * Headers, counts and markers go through read_varint or read_byte, which test for the end of input
 * before each byte; longer bodies are measured against the remaining input before they are copied.
 * The cursor is the only state: callers pass the same `pos` from one read to the next. It must not
 * exceed data.size() on entry, because the remainder is computed as an unsigned difference.
 */
#include "core/src/canonical/reader.h"

#include <bit>
#include <cstdio>

#include "core/src/canonical/utf8_check.h"
#include "core/src/canonical/writer.h"

namespace vorel::canonical {
namespace {

Error failure(std::string detail) { return Error::protocol("canonical: " + std::move(detail)); }

// The single byte at `pos`, or the end-of-input error.
Result<uint8_t> read_byte(Input data, uint64_t& pos) {
  if (pos >= data.size()) return fail(unexpected_eof(1, pos, data.size()));
  return data[pos++];
}

}  // namespace

Error unexpected_eof(uint64_t need, uint64_t offset, uint64_t length) {
  return failure("unexpected EOF (need " + std::to_string(need) + " bytes at offset " +
                 std::to_string(offset) + ", have " + std::to_string(length) + ")");
}

std::string hex_number(uint64_t value) {
  // The longest result is "0x", 16 digits and the terminator, 19 characters.
  char text[20];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

Result<uint64_t> read_varint(Input data, uint64_t& pos) {
  uint64_t value = 0;
  // Each byte adds seven bits, lowest group first: 0xAC 0x02 gives 0x2C | (2 << 7) = 300. Nine
  // bytes fill bits 0 to 62.
  for (int k = 0; k < 9; ++k) {
    auto byte = read_byte(data, pos);
    if (!byte) return fail(byte.error());
    value |= uint64_t(*byte & 0x7F) << (7 * k);
    if ((*byte & 0x80) == 0) return value;
  }
  // The tenth byte supplies bit 63 only; its other bits are dropped.
  auto last = read_byte(data, pos);
  if (!last) return fail(last.error());
  if (*last & 0x80) return fail(failure("varint too long (more than 10 bytes)"));
  return value | (uint64_t(*last & 0x01) << 63);
}

Result<int32_t> read_zigzag_i32(Input data, uint64_t& pos) {
  auto v = read_varint(data, pos);
  if (!v) return fail(v.error());
  // Checked before narrowing, since the cast would silently drop the upper 32 bits.
  if (*v > 0xFFFFFFFFu) return fail(failure("zigzag i32 out of range (" + std::to_string(*v) + ")"));
  const auto z = static_cast<uint32_t>(*v);
  // The low bit carries the sign: 0u - 1 is all ones and flips the halved value, so 3 gives ~1 =
  // -2, while 4 gives 2.
  return static_cast<int32_t>((z >> 1) ^ (0u - (z & 1u)));
}

Result<std::string> read_string(Input data, uint64_t& pos) {
  auto header = read_varint(data, pos);
  if (!header) return fail(header.error());
  // The two low bits name the encoding and the rest is the byte length: header 14 means 3 bytes,
  // encoding 2.
  if ((*header & 3) != STRING_ENCODING_UTF8) {
    return fail(failure("string header has non-UTF8 encoding bits (header=" +
                        hex_number(*header) + ")"));
  }
  const uint64_t length = *header >> 2;
  // Compared with the remainder because pos + length could wrap for a huge length. This also
  // bounds the allocation below by the input size.
  if (length > data.size() - pos) return fail(unexpected_eof(length, pos, data.size()));
  std::string text(reinterpret_cast<const char*>(data.data() + pos), length);
  pos += length;
  if (auto invalid = describe_invalid_utf8(text)) {
    return fail(failure("invalid UTF-8 in string: " + *invalid));
  }
  return text;
}

Result<std::vector<uint8_t>> read_bytes_field(Input data, uint64_t& pos) {
  auto length = read_varint(data, pos);
  if (!length) return fail(length.error());
  if (*length > data.size() - pos) return fail(unexpected_eof(*length, pos, data.size()));
  std::vector<uint8_t> bytes(data.begin() + pos, data.begin() + pos + *length);
  pos += *length;
  return bytes;
}

Result<uint64_t> read_list_header(Input data, uint64_t& pos) {
  auto count = read_varint(data, pos);
  if (!count) return fail(count.error());
  auto marker = read_byte(data, pos);
  if (!marker) return fail(marker.error());
  if (*marker != LIST_ELEMENT_HEADER) {
    return fail(failure("list element header mismatch (got " + hex_number(*marker) +
                        ", expected " + hex_number(LIST_ELEMENT_HEADER) + ")"));
  }
  return *count;
}

Result<bool> read_optional_present(Input data, uint64_t& pos) {
  auto marker = read_byte(data, pos);
  if (!marker) return fail(marker.error());
  if (*marker == OPTIONAL_PRESENT) return true;
  if (*marker == OPTIONAL_ABSENT) return false;
  return fail(failure("invalid optional marker " + hex_number(*marker)));
}

Result<bool> read_bool(Input data, uint64_t& pos) {
  auto byte = read_byte(data, pos);
  if (!byte) return fail(byte.error());
  // Other values are refused, so each truth value has one encoding.
  if (*byte > 1) return fail(failure("invalid bool byte " + hex_number(*byte)));
  return *byte == 1;
}

Result<double> read_f64_le(Input data, uint64_t& pos) {
  if (data.size() - pos < 8) return fail(unexpected_eof(8, pos, data.size()));
  uint64_t bits = 0;
  // Built with shifts, so the result does not depend on the byte order of the host.
  for (int i = 0; i < 8; ++i) bits |= uint64_t(data[pos + i]) << (8 * i);
  pos += 8;
  return std::bit_cast<double>(bits);
}

}  // namespace vorel::canonical
