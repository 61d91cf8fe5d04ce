/*
 * Takes a fresh getifaddrs snapshot on each call that needs one, and keeps nothing between calls.
 * One reader yields addresses with scopes stripped, the other yields interface indexes, and a pure
 * function joins such indexes to unscoped link-local addresses.
 */
#include "platform/net/detail/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace vorel::net::detail {

std::vector<SocketAddr> interface_addresses(const SocketAddr& bound, bool dual_stack) {
  std::vector<SocketAddr> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {bound};
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface without an address has a null ifa_addr, so this test must precede the family
    // read.
    if (it->ifa_addr == nullptr || !(it->ifa_flags & IFF_UP)) continue;
    int family = it->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    if (!dual_stack && family != (bound.is_v6() ? AF_INET6 : AF_INET)) continue;
    SocketAddr addr;
    addr.length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    std::memcpy(&addr.storage, it->ifa_addr, addr.length);
    // Clearing the scope before the duplicate check makes fe80::1 on interfaces 2 and 3 a single
    // entry.
    addr = addr.with_port(bound.port()).with_scope(0);
    if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(addr);
  }
  freeifaddrs(list);
  return out;
}

std::vector<uint32_t> link_local_scopes() {
  std::vector<uint32_t> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr && out.size() < kMostLinkScopes; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET6 ||
        !(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) {
      continue;
    }
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
    if (!IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr)) continue;
    // Zero means the name no longer resolves; kept, it would read as "no scope".
    const uint32_t scope = if_nametoindex(it->ifa_name);
    if (scope != 0 && std::find(out.begin(), out.end(), scope) == out.end()) out.push_back(scope);
  }
  freeifaddrs(list);
  return out;
}

std::vector<SocketAddr> with_link_scopes(const std::vector<SocketAddr>& addresses,
                                         const std::vector<uint32_t>& scopes) {
  std::vector<SocketAddr> out;
  for (const SocketAddr& addr : addresses) {
    if (!addr.is_link_local() || addr.scope_id() != 0) {
      out.push_back(addr);
      continue;
    }
    // Order is kept: with scopes {2, 3}, [A, fe80::1, B] becomes [A, fe80::1%2, fe80::1%3, B].
    for (uint32_t scope : scopes) out.push_back(addr.with_scope(scope));
  }
  return out;
}

}  // namespace vorel::net::detail
