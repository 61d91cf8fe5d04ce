/*
 * Splits a URL into scheme, host and optional port by narrowing views over the input, copying a
 * part only once it has passed its check. The authority is isolated first, then stripped of user
 * information, then divided into host and port. Path, query and fragment are not examined and
 * survive only in `text`.
 */
#include "core/src/lib/endpoint/url.h"

#include <algorithm>
#include <cctype>

namespace vorel::endpoint {

Result<Url> parse_url(std::string_view text) {
  Url url;
  url.text = std::string(text);
  const size_t separator = text.find("://");
  // Refusing a separator at 0 also guarantees that `scheme[0]` exists below.
  if (separator == std::string_view::npos || separator == 0) {
    return fail(Error::invalid_argument("missing scheme"));
  }
  std::string_view scheme = text.substr(0, separator);
  const bool scheme_ok =
      std::isalpha(static_cast<unsigned char>(scheme[0])) &&
      std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      });
  if (!scheme_ok) return fail(Error::invalid_argument("invalid scheme"));
  for (char c : scheme) url.scheme += char(std::tolower(static_cast<unsigned char>(c)));

  std::string_view authority = text.substr(separator + 3);
  // Cut before looking for '@' or ':', so that those characters in a path or query are not taken
  // for user information or a port.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority, port;
  // Brackets keep the colons of an IPv6 host apart from the port's: "[::1]:80" gives host "::1",
  // rest ":80" and port "80". Only a colon may follow the closing bracket.
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail(Error::invalid_argument("invalid IPv6 host"));
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return fail(Error::invalid_argument("invalid port"));
      port = rest.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return fail(Error::invalid_argument("empty host"));
  const bool host_ok = std::none_of(host.begin(), host.end(), [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) ||
           std::iscntrl(static_cast<unsigned char>(c));
  });
  if (!host_ok) return fail(Error::invalid_argument("invalid host"));
  url.host = std::string(host);
  // The trailing colon tells "host:" from "host": the first has an empty port and is refused, the
  // second leaves `port` unset.
  if (!port.empty() || authority.ends_with(':')) {
    unsigned value = 0;
    // At most five digits bound the value at 99999, so the sum cannot overflow before the range
    // check refuses, say, 65536.
    const bool digits =
        !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) {
          return std::isdigit(static_cast<unsigned char>(c));
        });
    if (digits)
      for (char c : port) value = value * 10 + unsigned(c - '0');
    if (!digits || value > 65535) return fail(Error::invalid_argument("invalid port"));
    url.port = uint16_t(value);
  }
  return url;
}

}  // namespace vorel::endpoint
