// UDP payload sizes of the transport's packets.
#pragma once

#include <algorithm>
#include <cstddef>

#include "platform/net/transport_config.h"

namespace vorel::net::detail {

// The size every path starts at, and what the QUIC library takes as the default.
constexpr size_t kDefaultUdpPayload = 1200;
// What path MTU discovery may reach from the default start.
constexpr size_t kMaxUdpPayload = 1452;

// The packet size on a relayed path. A relay carries datagrams over TCP, so no path MTU
// applies: larger packets mean fewer packets to seal, frame and forward per byte.
constexpr size_t kRelayUdpPayload = 16384;

// The packet size between two endpoints of one host. Loopback's MTU is 64 KiB, and a packet
// costs about the same to seal, send and receive whatever its size, so fewer, larger packets
// carry the same bytes for a fraction of the CPU.
constexpr size_t kLoopbackUdpPayload = 65000;
static_assert(kLoopbackUdpPayload >= kRelayUdpPayload);

// The largest UDP payload the connections of an endpoint with `config` send: what path MTU
// discovery may reach, or a configured initial size above the usual 1200 bytes.
inline size_t max_tx_payload(const TransportConfig& config) {
  constexpr size_t kLargestUdpPayload = 65507;  // IPv4's limit, the lower of the two
  if (config.initial_mtu <= kDefaultUdpPayload) return kMaxUdpPayload;
  return std::min<size_t>(config.initial_mtu, kLargestUdpPayload);
}

}  // namespace vorel::net::detail
