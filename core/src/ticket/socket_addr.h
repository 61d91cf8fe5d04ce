// A socket address as tickets carry it: an IPv4 or IPv6 address and a port. IPv6 flow info and
// scope id are not carried.
//
// Plain value; pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace vorel::ticket {

struct SocketAddr {
  bool is_ipv6 = false;
  std::array<uint8_t, 16> ip{};  // IPv4 uses the first 4 bytes
  uint16_t port = 0;

  bool operator==(const SocketAddr&) const = default;
};

// "1.2.3.4:443" or "[::1]:443". Errors (kInvalidArgument): "invalid socket address syntax".
[[nodiscard]] Result<SocketAddr> parse_socket_addr(std::string_view text);

// The standard text form: dotted IPv4 and port, or bracketed IPv6 (RFC 5952) and port.
std::string to_string(const SocketAddr& addr);

}  // namespace vorel::ticket
