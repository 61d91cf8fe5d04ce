// A peer's address: its endpoint identity as text, an optional home relay URL and its direct
// UDP addresses ("1.2.3.4:5", "[::1]:5"), with the byte and debug-text forms peers and logs
// exchange, and the conversions to and from what the transport dials.
//
// Values; thread safety: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/net/identity.h"
#include "platform/net/socket_addr.h"

namespace vorel::endpoint {

struct CoreNodeAddr {
  std::string endpoint_id;  // 64 lower-case hex characters when produced here; unchecked otherwise
  std::optional<std::string> relay_url;
  std::vector<std::string> direct_addresses;

  // `CoreNodeAddr { endpoint_id: "..", relay_url: None, direct_addresses: [".."] }`.
  std::string debug_text() const;
  // endpoint id, LF, relay URL or nothing, LF, then the direct addresses joined by LF.
  std::vector<uint8_t> to_bytes() const;
  // The inverse of `to_bytes`; empty direct-address lines are skipped, nothing is validated.
  // Errors (kInvalidArgument): the bytes are not UTF-8.
  [[nodiscard]] static Result<CoreNodeAddr> from_bytes(std::span<const uint8_t> data);

  bool operator==(const CoreNodeAddr&) const = default;
};

// What the transport dials: an identity and address hints.
struct EndpointAddr {
  net::EndpointId id{};
  std::optional<std::string> relay_url;
  std::vector<net::SocketAddr> direct_addresses;
};

CoreNodeAddr endpoint_addr_to_core(const EndpointAddr& addr);
// Errors (kInvalidArgument): the parse error of the identity, of an address or of the relay URL.
[[nodiscard]] Result<EndpointAddr> core_to_endpoint_addr(const CoreNodeAddr& addr);

// Checks that `data` is UTF-8. Errors (kInvalidArgument) name the offset of the first bad byte.
[[nodiscard]] Status check_utf8(std::span<const uint8_t> data);

}  // namespace vorel::endpoint
