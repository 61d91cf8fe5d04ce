// This host's network interfaces, as an endpoint advertises and dials them. Net-private.
//
// An IPv6 link-local address (fe80::/10) is only reachable through the interface of the link it
// is on, which its scope names. A peer's scope means nothing here, so link-local addresses are
// advertised without one, and a peer's is tried on each of our interfaces with a link-local
// address of its own: the link the two hosts share is among them.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/net/socket_addr.h"

namespace vorel::net::detail {

// At most this many interfaces are tried for one link-local address.
inline constexpr size_t kMostLinkScopes = 4;

// The addresses of the interfaces that are up, of the families `bound` serves (both when
// `dual_stack`), at its port; link-local ones without their scope. `bound` alone when the
// interfaces cannot be read.
std::vector<SocketAddr> interface_addresses(const SocketAddr& bound, bool dual_stack);

// The interfaces that are up and have a link-local IPv6 address, at most kMostLinkScopes.
std::vector<uint32_t> link_local_scopes();

// `addresses` with each link-local address that has no scope replaced by its forms with each
// of `scopes` (and dropped when there is none).
std::vector<SocketAddr> with_link_scopes(const std::vector<SocketAddr>& addresses,
                                         const std::vector<uint32_t>& scopes);

}  // namespace vorel::net::detail
