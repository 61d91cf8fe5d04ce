// What a tunnel ticket grants: the TCP services a peer may reach, and the ticket itself.
//
// Values; any thread.
#pragma once

#include <array>
#include <cstdint>

#include "platform/net/socket_addr.h"

namespace vorel::tunnel_state {

// One TCP service behind this node, by IP address and port; host names are never resolved, so
// a grant names exactly the addresses it was given.
struct TunnelTarget {
  net::SocketAddr address;
};

inline constexpr size_t kTicketSize = 32;

// An opaque bearer capability: 32 bytes from the operating system's random source.
using TunnelTicket = std::array<uint8_t, kTicketSize>;

}  // namespace vorel::tunnel_state
