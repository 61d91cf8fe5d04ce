// Big-endian integers, LEB128 varints and a bounds-checked reader for the document formats.
//
// Varints are accepted in their shortest form only, so that every message has one encoding.
// Header-only; values, single-threaded.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/try.h"

namespace vorel::docs::io {

inline void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

inline void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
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

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}

  size_t left() const { return in_.size() - pos_; }
  bool done() const { return pos_ == in_.size(); }
  std::span<const uint8_t> rest() const { return in_.subspan(pos_); }
  void skip(size_t n) { pos_ += n; }

  Result<uint8_t> u8() {
    if (left() < 1) return truncated();
    return in_[pos_++];
  }
  Result<uint16_t> u16() {
    if (left() < 2) return truncated();
    const auto v = static_cast<uint16_t>((in_[pos_] << 8) | in_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  Result<uint64_t> u64() {
    if (left() < 8) return truncated();
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v = (v << 8) | in_[pos_ + i];
    pos_ += 8;
    return v;
  }
  Result<uint64_t> varint() {
    uint64_t value = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
      VOREL_TRY(uint8_t byte, u8());
      const uint64_t bits = byte & 0x7f;
      if (shift == 63 && bits > 1) return fail(Error::protocol("docs: varint over 64 bits"));
      value |= bits << shift;
      if ((byte & 0x80) == 0) {
        if (byte == 0 && shift > 0) return fail(Error::protocol("docs: overlong varint"));
        return value;
      }
    }
    return fail(Error::protocol("docs: varint over 64 bits"));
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

 private:
  static std::unexpected<Error> truncated() { return fail(Error::protocol("docs: truncated")); }

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

}  // namespace vorel::docs::io
