#include "core/src/canonical/utf8_check.h"

#include <cstdint>

namespace vorel::canonical {
namespace {

// Length of the sequence a lead byte announces and the range its second byte must fall in
// (the narrow ranges exclude overlong forms, surrogates and code points above U+10FFFF).
struct Lead {
  int length;
  uint8_t second_min;
  uint8_t second_max;
};

Lead classify(uint8_t lead) {
  if (lead < 0x80) return {1, 0, 0};
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::optional<std::string> describe_invalid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    const Lead lead = classify(bytes[i]);
    const auto invalid = [&](size_t valid_prefix) {
      return "invalid UTF-8 sequence of " + std::to_string(valid_prefix) + " bytes from index " +
             std::to_string(i);
    };
    if (lead.length == 0) return invalid(1);
    size_t k = 1;
    for (; k < size_t(lead.length); ++k) {
      if (i + k >= text.size()) return "incomplete UTF-8 byte sequence from index " + std::to_string(i);
      const uint8_t c = bytes[i + k];
      const bool ok = k == 1 ? c >= lead.second_min && c <= lead.second_max : (c & 0xC0) == 0x80;
      if (!ok) return invalid(k);
    }
    i += k;
  }
  return std::nullopt;
}

}  // namespace vorel::canonical
