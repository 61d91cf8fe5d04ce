// The pieces every binary wire format here is built from: fixed-width integers in the format's
// byte order, LEB128 varints, and a reader that checks every read against the bytes left, so
// that nothing is ever sized from a peer's number before it is known to be there.
//
// Varints are accepted in their shortest form only, so that every message has one encoding.
// Header-only; values, single-threaded.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/try.h"

namespace vorel::byte_codec {

template <std::endian Order, typename T>
void put_uint(std::vector<uint8_t>& out, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) {
    const size_t shift = 8 * (Order == std::endian::big ? sizeof(T) - 1 - i : i);
    out.push_back(static_cast<uint8_t>(v >> shift));
  }
}

inline void put_varint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

inline void put_bytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Errors are kProtocol, worded "{format}: …" after the format named at construction.
template <std::endian Order>
class Reader {
 public:
  Reader(std::span<const uint8_t> in, std::string_view format,
         std::string_view truncated_text = "truncated")
      : in_(in), format_(format), truncated_text_(truncated_text) {}

  size_t left() const { return in_.size() - pos_; }
  bool done() const { return pos_ == in_.size(); }
  std::span<const uint8_t> rest() const { return in_.subspan(pos_); }
  void skip(size_t n) { pos_ += n; }

  Result<uint8_t> u8() {
    if (left() < 1) return truncated();
    return in_[pos_++];
  }
  Result<uint16_t> u16() { return uint<uint16_t>(); }
  Result<uint32_t> u32() { return uint<uint32_t>(); }
  Result<uint64_t> u64() { return uint<uint64_t>(); }
  Result<uint64_t> varint() {
    uint64_t value = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
      VOREL_TRY(uint8_t byte, u8());
      const uint64_t bits = byte & 0x7f;
      if (shift == 63 && bits > 1) return error("varint over 64 bits");
      value |= bits << shift;
      if ((byte & 0x80) == 0) {
        if (byte == 0 && shift > 0) return error("overlong varint");
        return value;
      }
    }
    return error("varint over 64 bits");
  }
  template <size_t N>
  Result<std::array<uint8_t, N>> array() {
    if (left() < N) return truncated();
    std::array<uint8_t, N> out;
    std::memcpy(out.data(), in_.data() + pos_, N);
    pos_ += N;
    return out;
  }
  // The caller has checked `n` against its own limit; here it is checked against what is left.
  Result<std::vector<uint8_t>> bytes(uint64_t n) {
    if (n > left()) return truncated();
    std::vector<uint8_t> out(in_.begin() + static_cast<ptrdiff_t>(pos_),
                             in_.begin() + static_cast<ptrdiff_t>(pos_ + n));
    pos_ += static_cast<size_t>(n);
    return out;
  }

 protected:
  std::unexpected<Error> error(std::string_view what) const {
    return fail(Error::protocol(std::string(format_) + ": " + std::string(what)));
  }

 private:
  template <typename T>
  Result<T> uint() {
    if (left() < sizeof(T)) return truncated();
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
      const size_t at = Order == std::endian::big ? i : sizeof(T) - 1 - i;
      v = static_cast<T>((v << 8) | in_[pos_ + at]);
    }
    pos_ += sizeof(T);
    return v;
  }
  std::unexpected<Error> truncated() const { return error(truncated_text_); }

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  std::string_view format_;
  std::string_view truncated_text_;
};

}  // namespace vorel::byte_codec
