/*
 * Both directions pass bits through a small accumulator, most significant first: the encoder takes
 * in 8 and gives out 5, the decoder the reverse, refusing text the encoder could not have
 * produced.
 */
#include "platform/base/base32.h"

namespace vorel {
namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";

int value_of(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

std::string base32_encode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve((data.size() * 8 + 4) / 5);
  uint32_t buffer = 0;
  int bits = 0;
  for (const uint8_t byte : data) {
    // Spent bits are never cleared: at most 12 are pending, so older ones shift off the top
    // harmlessly and the mask hides them.
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(buffer >> bits) & 31]);
    }
  }
  // Zero-pads the last group on the right: 0xff gives 31, then 111 becomes 11100 (28), so "74".
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

Result<std::vector<uint8_t>> base32_decode(std::string_view text) {
  // Lengths 1, 3 and 6 mod 8 leave bits that cannot finish a byte.
  const size_t tail = text.size() % 8;
  if (tail == 1 || tail == 3 || tail == 6) {
    return fail(Error::invalid_argument("invalid base32 length " + std::to_string(text.size())));
  }
  std::vector<uint8_t> out;
  out.reserve(text.size() * 5 / 8);
  uint32_t buffer = 0;
  int bits = 0;
  for (const char c : text) {
    const int value = value_of(c);
    if (value < 0) return fail(Error::invalid_argument("invalid base32 character"));
    buffer = (buffer << 5) | uint32_t(value);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(buffer >> bits));
    }
  }
  // "75" also yields 0xff but leaves 01 here, so it is refused.
  if ((buffer & ((1u << bits) - 1)) != 0) {
    return fail(Error::invalid_argument("invalid base32: nonzero trailing bits"));
  }
  return out;
}

}  // namespace vorel
