// The document formats' byte layout: big-endian integers, varints and a bounds-checked reader
// whose errors name the document format.
// Header-only; values, single-threaded.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/base/byte_codec.h"

namespace vorel::docs::io {

using byte_codec::put_bytes;
using byte_codec::put_varint;

inline void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  byte_codec::put_uint<std::endian::big>(out, v);
}

inline void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  byte_codec::put_uint<std::endian::big>(out, v);
}

class Reader : public byte_codec::Reader<std::endian::big> {
 public:
  explicit Reader(std::span<const uint8_t> in) : byte_codec::Reader<std::endian::big>(in, "docs") {}
};

}  // namespace vorel::docs::io
