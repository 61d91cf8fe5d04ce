#include "core/src/tunnel/relay_open.h"

#include <optional>
#include <string_view>

namespace vorel::tunnel {
namespace {

// --- Local UTF-8 check -------------------------------------------------------------------------
// Strict validation (no overlong forms, no surrogates, nothing above U+10FFFF). Same contract as
// the canonical module's `describe_invalid_utf8`, which replaces this block once it is merged.
std::optional<std::string> describe_invalid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    const uint8_t lead = bytes[i];
    size_t length = 0;
    uint8_t low = 0x80, high = 0xBF;  // allowed range of the first continuation byte
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return "invalid UTF-8 sequence of 1 bytes from index " + std::to_string(i);
    }
    for (size_t k = 1; k < length; ++k) {
      if (i + k >= text.size()) {
        return "incomplete UTF-8 byte sequence from index " + std::to_string(i);
      }
      const uint8_t next = bytes[i + k];
      const bool ok = k == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
      if (!ok) {
        return "invalid UTF-8 sequence of " + std::to_string(k) + " bytes from index " +
               std::to_string(i);
      }
    }
    i += length;
  }
  return std::nullopt;
}
// --- End of local UTF-8 check ------------------------------------------------------------------

uint16_t read_u16_le(std::span<const uint8_t> bytes) { return uint16_t(bytes[0] | bytes[1] << 8); }

}  // namespace

Result<RelayOpen> parse_open_frame(std::span<const uint8_t> open_data) {
  if (open_data.size() < 2) {
    return fail(Error::protocol("http-relay first frame too short for service_id length"));
  }
  const size_t id_length = read_u16_le(open_data);
  if (open_data.size() < 2 + id_length) {
    return fail(Error::protocol("http-relay service_id length exceeds frame"));
  }
  std::string_view id(reinterpret_cast<const char*>(open_data.data() + 2), id_length);
  if (describe_invalid_utf8(id)) return fail(Error::protocol("http-relay service_id not utf-8"));

  RelayOpen open{std::string(id), {}};
  std::span<const uint8_t> rest = open_data.subspan(2 + id_length);
  if (rest.size() >= 2) {
    const size_t metadata_length = read_u16_le(rest);
    if (rest.size() < 2 + metadata_length) {
      return fail(Error::protocol("http-relay metadata length exceeds frame"));
    }
    open.metadata.assign(rest.begin() + 2, rest.begin() + 2 + ptrdiff_t(metadata_length));
  }
  return open;
}

}  // namespace vorel::tunnel
