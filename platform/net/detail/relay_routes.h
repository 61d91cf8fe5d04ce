// Stand-in addresses for peers reached through a relay. A QUIC connection keeps one view of its
// peer's address; for a relayed peer that view is an address from a private IPv6 prefix of our
// own, one per peer id, and the endpoint's send path turns it into a frame to the peer's relay.
// A later move to a direct path changes what the address maps to, not the connection.
//
// Net-private; guarded by the endpoint mutex.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <string>

#include "platform/net/identity.h"
#include "platform/net/socket_addr.h"

namespace vorel::net::detail {

// fd72:656c:6179::/48, a unique-local prefix; the low 64 bits number the routes.
inline constexpr uint8_t kRelayRoutePrefix[6] = {0xfd, 0x72, 0x65, 0x6c, 0x61, 0x79};

inline bool is_relay_route(const SocketAddr& addr) {
  if (!addr.is_v6()) return false;
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(addr.raw());
  return std::memcmp(v6->sin6_addr.s6_addr, kRelayRoutePrefix, sizeof kRelayRoutePrefix) == 0;
}

struct RelayRoute {
  EndpointId peer{};
  std::string relay_url;  // where the peer is reached; empty: our home relay
};

class RelayRoutes {
 public:
  // Routes kept at most; at the bound, routes no connection uses are forgotten first, and when
  // every one is in use a new peer gets none (its datagrams are dropped).
  static constexpr size_t kMaxRoutes = 4096;

  // The route address of `peer`, made when new; `relay_url`, when not empty, becomes where the
  // peer is reached. `in_use` tells whether a connection still uses an address.
  std::optional<SocketAddr> address_for(const EndpointId& peer, const std::string& relay_url,
                                        const std::function<bool(const SocketAddr&)>& in_use) {
    if (auto it = by_peer_.find(peer); it != by_peer_.end()) {
      if (!relay_url.empty()) routes_[it->second].relay_url = relay_url;
      return address_of(it->second);
    }
    if (routes_.size() >= kMaxRoutes) {
      for (auto it = routes_.begin(); it != routes_.end();) {
        if (in_use(address_of(it->first))) {
          ++it;
        } else {
          by_peer_.erase(it->second.peer);
          it = routes_.erase(it);
        }
      }
      if (routes_.size() >= kMaxRoutes) return std::nullopt;
    }
    const uint64_t index = next_++;
    routes_[index] = RelayRoute{peer, relay_url};
    by_peer_[peer] = index;
    return address_of(index);
  }

  const RelayRoute* find(const SocketAddr& addr) const {
    if (!is_relay_route(addr)) return nullptr;
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(addr.raw());
    uint64_t index = 0;
    for (int i = 8; i < 16; ++i) index = index << 8 | v6->sin6_addr.s6_addr[i];
    auto it = routes_.find(index);
    return it == routes_.end() ? nullptr : &it->second;
  }

  const RelayRoute* find(const EndpointId& peer) const {
    auto it = by_peer_.find(peer);
    return it == by_peer_.end() ? nullptr : &routes_.at(it->second);
  }

 private:
  static SocketAddr address_of(uint64_t index) {
    SocketAddr addr;
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(1);
    std::memcpy(v6->sin6_addr.s6_addr, kRelayRoutePrefix, sizeof kRelayRoutePrefix);
    for (int i = 15; i >= 8; --i, index >>= 8) v6->sin6_addr.s6_addr[i] = uint8_t(index);
    addr.length = sizeof(sockaddr_in6);
    return addr;
  }

  uint64_t next_ = 1;
  std::map<uint64_t, RelayRoute> routes_;
  std::map<EndpointId, uint64_t> by_peer_;
};

}  // namespace vorel::net::detail
