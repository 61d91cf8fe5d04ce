/*
 * Parses the opening data of a relay request into a service id and optional metadata, checking
 * each declared length against the bytes present before using it. The result owns copies, so it
 * does not depend on the input buffer afterwards.
 */
#include "core/src/tunnel/relay_open.h"

#include "core/src/canonical/utf8_check.h"

#include <optional>
#include <string_view>

namespace vorel::tunnel {
namespace {


// Low byte first: 2C 01 reads as 300. The caller must supply at least 2 bytes.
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
  if (canonical::describe_invalid_utf8(id)) return fail(Error::protocol("http-relay service_id not utf-8"));

  RelayOpen open{std::string(id), {}};
  std::span<const uint8_t> rest = open_data.subspan(2 + id_length);
  // With fewer than 2 bytes left there is no length to read, and the metadata stays empty without
  // an error.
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
