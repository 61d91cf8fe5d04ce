/*
 * Encodes single items by appending their bytes to the caller's buffer. Lengths, counts and signed
 * integers all go through write_varint, so its minimal form decides their size.
 */
#include "core/src/canonical/writer.h"

#include <bit>

namespace vorel::canonical {

void write_varint(Buffer& out, uint64_t value) {
  while (value >= 0x80) {
    // The cast keeps the low seven bits plus the continuation flag: 300 is written as 0xAC, then
    // 0x02. Zero skips the loop and takes one byte.
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

void write_zigzag_i32(Buffer& out, int32_t value) {
  // The right shift spreads the sign over all 32 bits, so small negatives stay short: -2 becomes
  // 0xFFFFFFFC ^ 0xFFFFFFFF = 3.
  const uint32_t zigzag = (static_cast<uint32_t>(value) << 1) ^ static_cast<uint32_t>(value >> 31);
  write_varint(out, zigzag);
}

void write_string(Buffer& out, std::string_view text) {
  write_varint(out, (uint64_t(text.size()) << 2) | STRING_ENCODING_UTF8);
  out.insert(out.end(), text.begin(), text.end());
}

void write_bytes_field(Buffer& out, std::span<const uint8_t> bytes) {
  write_varint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void write_list_header(Buffer& out, uint64_t count) {
  write_varint(out, count);
  out.push_back(LIST_ELEMENT_HEADER);
}

void write_optional_marker(Buffer& out, bool present) {
  out.push_back(present ? OPTIONAL_PRESENT : OPTIONAL_ABSENT);
}

void write_bool(Buffer& out, bool value) { out.push_back(value ? 0x01 : 0x00); }

void write_u8(Buffer& out, uint8_t value) { out.push_back(value); }

void write_f64_le(Buffer& out, double value) {
  const auto bits = std::bit_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

}  // namespace vorel::canonical
