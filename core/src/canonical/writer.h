// Writers of the canonical binary items (varints, zigzag i32, strings, byte fields, list headers,
// optional markers, bools, bytes and little-endian doubles). They append to a buffer owned by
// the caller and cannot fail.
//
// Pure functions; the caller owns the buffer.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vorel::canonical {

inline constexpr uint8_t LIST_ELEMENT_HEADER = 0x0C;
inline constexpr uint8_t OPTIONAL_ABSENT = 0xFD;
inline constexpr uint8_t OPTIONAL_PRESENT = 0x00;
inline constexpr uint8_t STRING_ENCODING_UTF8 = 2;

using Buffer = std::vector<uint8_t>;

// Minimal unsigned LEB128.
void write_varint(Buffer& out, uint64_t value);
void write_zigzag_i32(Buffer& out, int32_t value);
// Header (byte length << 2) | 2, then the bytes as given.
void write_string(Buffer& out, std::string_view text);
void write_bytes_field(Buffer& out, std::span<const uint8_t> bytes);
// Count, then LIST_ELEMENT_HEADER (also for an empty list).
void write_list_header(Buffer& out, uint64_t count);
void write_optional_marker(Buffer& out, bool present);
void write_bool(Buffer& out, bool value);
void write_u8(Buffer& out, uint8_t value);
// The IEEE-754 bit pattern as stored (negative zero and NaN payloads unchanged).
void write_f64_le(Buffer& out, double value);

}  // namespace vorel::canonical
