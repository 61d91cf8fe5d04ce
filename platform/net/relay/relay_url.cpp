/*
 * Splits a relay URL by peeling the scheme, one optional trailing slash, and then host and port
 * off a shrinking view, and joins host and port again for use in requests. The host is stored
 * without brackets, so authority() has to put them back.
 */
#include "platform/net/relay/relay_url.h"

#include <charconv>

namespace vorel::net {

Result<RelayUrl> RelayUrl::parse(std::string_view text) {
  RelayUrl url;
  url.text = std::string(text);
  std::string_view rest = text;
  if (rest.starts_with("https://")) {
    url.tls = true;
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return fail(Error::invalid_argument("relay URL must start with http:// or https://: " +
                                        url.text));
  }
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    if (rest.substr(slash) != "/") {
      return fail(Error::invalid_argument("relay URL must not have a path: " + url.text));
    }
    rest = rest.substr(0, slash);
  }
  std::string_view host = rest;
  std::string_view port;
  // Brackets are looked for first because an IPv6 host has colons of its own: "[::1]:8080" gives
  // host "::1" and port "8080".
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) {
      return fail(Error::invalid_argument("relay URL has an unclosed IPv6 host: " + url.text));
    }
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return fail(Error::invalid_argument("relay URL has a bad host: " + url.text));
      }
      port = after.substr(1);
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) return fail(Error::invalid_argument("relay URL has no host: " + url.text));
  url.host = std::string(host);
  url.port = url.tls ? 443 : 80;
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The number must span the whole text, so "80x" fails on `end`, and 65536 parses as unsigned
    // but would not fit uint16_t.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return fail(Error::invalid_argument("relay URL has a bad port: " + url.text));
    }
    url.port = uint16_t(value);
  }
  return url;
}

std::string RelayUrl::authority() const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace vorel::net
