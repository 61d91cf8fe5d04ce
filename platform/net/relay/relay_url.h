// The address of a relay server as an endpoint dials it: "http://host[:port][/]" (plain TCP,
// for tests and LANs) or "https://host[:port][/]" (TLS). Values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace vorel::net {

struct RelayUrl {
  std::string text;  // as given; what records, tickets and node addresses carry
  bool tls = false;
  std::string host;  // a name, an IPv4 address or an IPv6 address without brackets
  uint16_t port = 0;

  // Errors (kInvalidArgument): another scheme, no host, a bad port, a path other than "/".
  [[nodiscard]] static Result<RelayUrl> parse(std::string_view text);
  // "host:port", with brackets around an IPv6 host, for Host headers and CONNECT lines.
  std::string authority() const;
};

}  // namespace vorel::net
