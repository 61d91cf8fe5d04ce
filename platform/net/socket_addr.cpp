#include "platform/net/socket_addr.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace vorel::net {
namespace {

// An interface given by name or by index; 0 when there is no such interface.
uint32_t zone_index(const std::string& zone) {
  uint32_t index = 0;
  auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), index);
  if (ec == std::errc() && end == zone.data() + zone.size()) return index;
  return if_nametoindex(zone.c_str());
}

}  // namespace

Result<SocketAddr> SocketAddr::parse(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail(Error::invalid_argument("invalid socket address syntax"));
  std::string_view host = text.substr(0, colon), port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535 ||
      port_text.empty()) {
    return fail(Error::invalid_argument("invalid socket address syntax"));
  }
  SocketAddr addr;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string ip(host.substr(1, host.size() - 2));
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr.storage);
    if (auto percent = ip.find('%'); percent != std::string::npos) {
      const std::string zone = ip.substr(percent + 1);
      ip.resize(percent);
      v6->sin6_scope_id = zone_index(zone);
      if (v6->sin6_scope_id == 0) return fail(Error::invalid_argument("unknown interface " + zone));
    }
    if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) != 1) {
      return fail(Error::invalid_argument("invalid socket address syntax"));
    }
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(uint16_t(port));
    addr.length = sizeof(sockaddr_in6);
    return addr;
  }
  std::string ip(host);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr.storage);
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) != 1) {
    return fail(Error::invalid_argument("invalid socket address syntax"));
  }
  v4->sin_family = AF_INET;
  v4->sin_port = htons(uint16_t(port));
  addr.length = sizeof(sockaddr_in);
  return addr;
}

std::string SocketAddr::ip_string() const {
  // Sized for the longest IPv6 text, which also covers IPv4; zeroed, so a failed conversion yields
  // an empty string.
  char buffer[INET6_ADDRSTRLEN] = {};
  if (is_v6()) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, buffer,
              sizeof buffer);
  } else {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, buffer,
              sizeof buffer);
  }
  return buffer;
}

uint16_t SocketAddr::port() const {
  if (is_v6()) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
}

std::string SocketAddr::to_string() const {
  if (is_v6() && scope_id() != 0) {
    char name[IF_NAMESIZE] = {};
    const std::string zone =
        if_indextoname(scope_id(), name) != nullptr ? name : std::to_string(scope_id());
    return "[" + ip_string() + "%" + zone + "]:" + std::to_string(port());
  }
  if (is_v6()) return "[" + ip_string() + "]:" + std::to_string(port());
  return ip_string() + ":" + std::to_string(port());
}

bool SocketAddr::is_unspecified() const {
  if (is_v6()) {
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr);
  }
  return reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr == INADDR_ANY;
}

bool SocketAddr::is_loopback() const {
  if (is_v6()) {
    return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr);
  }
  const uint32_t host = ntohl(reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr);
  return (host >> 24) == 127;
}

bool SocketAddr::is_link_local() const {
  return is_v6() && IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr);
}

uint32_t SocketAddr::scope_id() const {
  return is_v6() ? reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_scope_id : 0;
}

SocketAddr SocketAddr::with_scope(uint32_t scope) const {
  SocketAddr out = *this;
  if (is_v6()) reinterpret_cast<sockaddr_in6*>(&out.storage)->sin6_scope_id = scope;
  return out;
}

// Compares the address bytes themselves: this runs for every packet sent.
SocketAddr SocketAddr::v4_mapped() const {
  if (is_v6()) return *this;
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
  SocketAddr out;
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = v4->sin_port;
  v6->sin6_addr.s6_addr[10] = 0xff;
  v6->sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&v6->sin6_addr.s6_addr[12], &v4->sin_addr.s_addr, 4);
  out.length = sizeof(sockaddr_in6);
  return out;
}

SocketAddr SocketAddr::from_ip(std::span<const uint8_t> ip, uint16_t port) {
  SocketAddr addr;
  if (ip.size() == 16) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    std::memcpy(v6->sin6_addr.s6_addr, ip.data(), 16);
    addr.length = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    std::memcpy(&v4->sin_addr.s_addr, ip.data(), 4);
    addr.length = sizeof(sockaddr_in);
  }
  return addr;
}

SocketAddr SocketAddr::with_port(uint16_t port) const {
  SocketAddr out = *this;
  if (is_v6()) {
    reinterpret_cast<sockaddr_in6*>(&out.storage)->sin6_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in*>(&out.storage)->sin_port = htons(port);
  }
  return out;
}

SocketAddr SocketAddr::unmapped() const {
  if (!is_v6()) return *this;
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
  if (!IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) return *this;
  SocketAddr out;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  v4->sin_family = AF_INET;
  v4->sin_port = v6->sin6_port;
  std::memcpy(&v4->sin_addr.s_addr, &v6->sin6_addr.s6_addr[12], 4);
  out.length = sizeof(sockaddr_in);
  return out;
}

bool SocketAddr::same_ip(const SocketAddr& other) const {
  if (storage.ss_family != other.storage.ss_family) return false;
  if (is_v6()) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(&other.storage)->sin6_addr,
                       sizeof(in6_addr)) == 0;
  }
  return reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr ==
         reinterpret_cast<const sockaddr_in*>(&other.storage)->sin_addr.s_addr;
}

// Compares the address bytes themselves: this runs for every packet sent.
bool SocketAddr::operator==(const SocketAddr& other) const {
  if (storage.ss_family != other.storage.ss_family || port() != other.port()) return false;
  if (is_v6()) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(storage);
    const auto& b = reinterpret_cast<const sockaddr_in6&>(other.storage);
    // The scope id counts because one link-local address can exist on several interfaces. The flow
    // label is left out of the comparison.
    return std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0 &&
           a.sin6_scope_id == b.sin6_scope_id;
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(storage);
  const auto& b = reinterpret_cast<const sockaddr_in&>(other.storage);
  return a.sin_addr.s_addr == b.sin_addr.s_addr;
}

}  // namespace vorel::net
