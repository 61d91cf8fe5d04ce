/*
 * Checks and repairs UTF-8 by walking the text one sequence at a time; both public functions rely
 * on sequence_length() to judge each position.
 */
#include "platform/blobs/utf8.h"

#include <cstdint>

namespace vorel::blobs {
namespace {

// The length of the valid sequence starting at `i`, or 0 when none starts there.
size_t sequence_length(std::string_view text, size_t i) {
  const auto lead = static_cast<uint8_t>(text[i]);
  if (lead < 0x80) return 1;
  size_t extra;
  uint32_t point;
  uint32_t minimum;
  // The lead byte's high bits give the count of continuation bytes, and `minimum` is the smallest
  // code point that needs that length.
  if ((lead & 0xe0) == 0xc0) {
    extra = 1, point = lead & 0x1f, minimum = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    extra = 2, point = lead & 0x0f, minimum = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    extra = 3, point = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  // Subtracting from the size avoids overflow, and a sequence cut off by the end of the text
  // counts as invalid.
  if (text.size() - i <= extra) return 0;
  for (size_t k = 1; k <= extra; ++k) {
    const auto next = static_cast<uint8_t>(text[i + k]);
    if ((next & 0xc0) != 0x80) return 0;
    point = (point << 6) | (next & 0x3f);
  }
  // For example, C0 80 decodes to 0, below its minimum of 0x80, so it is refused as overlong.
  if (point < minimum || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) return 0;
  return extra + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t length = sequence_length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t length = sequence_length(text, i);
    if (length == 0) {
      out += "\xef\xbf\xbd";
      // Stepping one byte lets a valid sequence right after a bad byte survive.
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace vorel::blobs
