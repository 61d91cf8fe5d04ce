/*
 * Writes integers in groups of seven bits, lowest group first, and reads them back from a position
 * the caller owns. The readers advance that position byte by byte, so after a failure it stands
 * past the bytes already consumed. Signed values pass through the unsigned functions in zigzag
 * form.
 */
#include "core/src/fory/varint.h"

namespace vorel::fory {
namespace {

Error truncated() { return Error::protocol("truncated input"); }

}  // namespace

void write_varuint(std::vector<uint8_t>& out, uint64_t value) {
  while (value >= 0x80) {
    // 300 becomes 0xAC 0x02: its low seven bits with the continuation bit set, then 300 >> 7 = 2.
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

void write_varint32(std::vector<uint8_t>& out, int32_t value) {
  // The right shift yields all ones for a negative value, so -1 becomes 1 and 1 becomes 2, and
  // small magnitudes stay short.
  write_varuint(out, (static_cast<uint32_t>(value) << 1) ^ static_cast<uint32_t>(value >> 31));
}

Result<uint32_t> read_varuint32(std::span<const uint8_t> data, size_t& pos) {
  uint64_t value = 0;
  for (int i = 0; i < 5; ++i) {
    if (pos >= data.size()) return fail(truncated());
    const uint8_t byte = data[pos++];
    value |= uint64_t(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      // Five groups carry 35 bits; summing in 64 bits lets this check see the excess.
      if (value > 0xFFFFFFFFu) return fail(Error::protocol("varuint32 overflow"));
      return static_cast<uint32_t>(value);
    }
  }
  return fail(Error::protocol("varuint32 longer than 5 bytes"));
}

Result<uint64_t> read_varuint64(std::span<const uint8_t> data, size_t& pos) {
  uint64_t value = 0;
  for (int i = 0; i < 9; ++i) {
    if (pos >= data.size()) return fail(truncated());
    const uint8_t byte = data[pos++];
    // Eight groups fill 56 bits, so the ninth byte's high bit is data, not a continuation mark.
    if (i == 8) return value | uint64_t(byte) << 56;
    value |= uint64_t(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  return value;  // not reached: the ninth byte always ends the number
}

Result<int32_t> read_varint32(std::span<const uint8_t> data, size_t& pos) {
  auto zigzag = read_varuint32(data, pos);
  if (!zigzag) return fail(zigzag.error());
  return static_cast<int32_t>((*zigzag >> 1) ^ (0u - (*zigzag & 1u)));
}

}  // namespace vorel::fory
