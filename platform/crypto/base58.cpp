/*
 * Converts between byte strings and base-58 text by long multiplication on a little-endian digit
 * vector. Encoding multiplies the number so far by 256 and adds each byte; decoding multiplies by
 * 58 and adds each digit. Leading zeros carry no numeric value, so both directions count them
 * apart and put them back in front.
 */
#include "platform/crypto/base58.h"

#include <algorithm>
#include <array>

namespace vorel::crypto {
namespace {

constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Built at compile time from kAlphabet, so the two directions cannot disagree; -1 marks characters
// outside the alphabet.
constexpr std::array<int8_t, 128> make_digit_table() {
  std::array<int8_t, 128> table{};
  table.fill(-1);
  for (int i = 0; i < 58; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr auto kDigitOf = make_digit_table();

}  // namespace

std::string base58_encode(std::span<const uint8_t> bytes) {
  const size_t zeros = std::ranges::find_if(bytes, [](uint8_t b) { return b != 0; }) - bytes.begin();
  // Base-58 digits, least significant first; log(256)/log(58) < 1.37.
  std::vector<uint8_t> digits;
  digits.reserve(bytes.size() * 137 / 100 + 1);
  for (size_t i = zeros; i < bytes.size(); ++i) {
    uint32_t carry = bytes[i];
    // Bytes 01 00: the first leaves digits {1}; the second makes 256, so digit 24, carry 4, giving
    // {24, 4}, written reversed as "5R".
    for (uint8_t& digit : digits) {
      carry += uint32_t(digit) << 8;
      digit = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    for (; carry > 0; carry /= 58) digits.push_back(static_cast<uint8_t>(carry % 58));
  }
  std::string text(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) text.push_back(kAlphabet[*it]);
  return text;
}

Result<std::vector<uint8_t>> base58_decode(std::string_view text) {
  // Bytes, least significant first; the output is never longer than the text.
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size());
  size_t zeros = 0;
  bool leading = true;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<uint8_t>(text[i]);
    // Must precede the lookup, since kDigitOf has only 128 entries.
    if (c >= 0x80) {
      return fail(Error::invalid_argument(
          "provided string contained non-ascii character starting at byte " + std::to_string(i)));
    }
    const int digit = kDigitOf[c];
    if (digit < 0) {
      return fail(Error::invalid_argument("provided string contained invalid character '" +
                                          std::string(1, char(c)) + "' at byte " +
                                          std::to_string(i)));
    }
    // Only the unbroken run of '1's at the front stands for zero bytes; a later '1' is a digit and
    // must still multiply by 58.
    if (leading && digit == 0) {
      ++zeros;
      continue;
    }
    leading = false;
    uint32_t carry = uint32_t(digit);
    for (uint8_t& byte : bytes) {
      carry += uint32_t(byte) * 58;
      byte = static_cast<uint8_t>(carry & 0xFF);
      carry >>= 8;
    }
    for (; carry > 0; carry >>= 8) bytes.push_back(static_cast<uint8_t>(carry & 0xFF));
  }
  std::vector<uint8_t> result(zeros, 0);
  result.insert(result.end(), bytes.rbegin(), bytes.rend());
  return result;
}

}  // namespace vorel::crypto
