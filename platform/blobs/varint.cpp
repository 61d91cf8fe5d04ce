/*
 * Decodes varints seven bits at a time, lowest first; get_varint() drives the same reader over a
 * buffer and leaves `in` untouched on failure.
 */
#include "platform/blobs/varint.h"

namespace vorel::blobs {

Result<std::optional<uint64_t>> VarintReader::push(uint8_t byte) {
  // Nine bytes fill 63 bits, so the tenth may add only bit 63 and cannot ask for another.
  if (count_ == 9 && byte > 1) return fail(Error::protocol("varint exceeds 64 bits"));
  value_ |= uint64_t{byte & 0x7fu} << (7 * count_);
  ++count_;
  if (byte & 0x80) return std::nullopt;
  // 80 00 would be a second form of 0; a lone 00 is fine.
  const bool overlong = byte == 0 && count_ > 1;
  const uint64_t value = value_;
  *this = VarintReader();
  if (overlong) return fail(Error::protocol("overlong varint"));
  return value;
}

Result<uint64_t> get_varint(std::span<const uint8_t>& in) {
  VarintReader reader;
  for (size_t i = 0; i < in.size(); ++i) {
    auto value = reader.push(in[i]);
    if (!value) return fail(value.error());
    if (*value) {
      in = in.subspan(i + 1);
      return **value;
    }
  }
  return fail(Error::protocol("truncated varint"));
}

}  // namespace vorel::blobs
