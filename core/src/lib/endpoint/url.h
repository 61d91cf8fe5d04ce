// The URLs an endpoint configuration names (relay servers, proxies), checked for shape only:
// this platform opens no connection to them yet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace vorel::endpoint {

struct Url {
  std::string scheme;  // lower case
  std::string host;    // without brackets for IPv6
  std::optional<uint16_t> port;
  std::string text;  // as given
};

// Parses "scheme://[user@]host[:port][/path...]". Errors (kInvalidArgument), each a short
// reason: "missing scheme", "invalid scheme", "empty host", "invalid port".
[[nodiscard]] Result<Url> parse_url(std::string_view text);

}  // namespace vorel::endpoint
