/*
 * Converts socket addresses between text and binary, splitting off the port itself and leaving the
 * IP part to inet_pton and inet_ntop.
 */
#include "core/src/ticket/socket_addr.h"

#include <arpa/inet.h>

#include <charconv>

namespace vorel::ticket {
namespace {

Error syntax_error() { return Error::invalid_argument("invalid socket address syntax"); }

}  // namespace

Result<SocketAddr> parse_socket_addr(std::string_view text) {
  SocketAddr addr;
  std::string host;
  std::string_view port_text;
  if (text.starts_with('[')) {
    // Searching for "]:" skips the colons inside the address: in "[::1]:443" it is found at 4,
    // giving host "::1" and port "443".
    const size_t close = text.find("]:");
    if (close == std::string_view::npos) return fail(syntax_error());
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    addr.is_ipv6 = true;
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail(syntax_error());
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  const int family = addr.is_ipv6 ? AF_INET6 : AF_INET;
  // IPv4 fills only the first 4 bytes; the others stay zero, which the defaulted comparison relies
  // on.
  if (inet_pton(family, host.c_str(), addr.ip.data()) != 1) return fail(syntax_error());
  // Decimal digits only: from_chars alone would accept a leading '-' or '+'.
  if (port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string_view::npos) {
    return fail(syntax_error());
  }
  unsigned port = 0;
  // The result needs no check: at most five digits remain, so the value cannot exceed 99999.
  std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port > 65535) return fail(syntax_error());
  addr.port = static_cast<uint16_t>(port);
  return addr;
}

std::string to_string(const SocketAddr& addr) {
  // Sized for the longest IPv6 text and its terminator, so IPv4 fits too.
  char host[INET6_ADDRSTRLEN];
  inet_ntop(addr.is_ipv6 ? AF_INET6 : AF_INET, addr.ip.data(), host, sizeof host);
  const std::string port = std::to_string(addr.port);
  return addr.is_ipv6 ? "[" + std::string(host) + "]:" + port : std::string(host) + ":" + port;
}

}  // namespace vorel::ticket
