// PCP (RFC 6887) MAP requests and their responses, without I/O: asking a gateway to map a UDP
// port of ours to an external address and port, for a time, and reading what it granted.
// Thread safety: none needed; pure functions.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/base/error.h"
#include "platform/net/socket_addr.h"

namespace vorel::net::pcp {

inline constexpr uint16_t kServerPort = 5351;
inline constexpr uint8_t kVersion = 2;
inline constexpr uint8_t kResultUnsupportedVersion = 1;

// Ties a response, a renewal and a removal to the request that made the mapping.
using Nonce = std::array<uint8_t, 12>;

struct MapRequest {
  SocketAddr client;  // our address as the gateway sees it (the request's source); IPv4 here
  uint16_t internal_port = 0;
  std::chrono::seconds lifetime{0};  // 0 removes the mapping
  Nonce nonce{};
  SocketAddr suggested;  // the external address and port asked for; unset: any
};

struct MapResponse {
  uint8_t result = 0;  // 0: granted; otherwise the gateway's result code
  std::chrono::seconds lifetime{0};
  SocketAddr external;  // where peers reach the mapping
};

std::vector<uint8_t> encode_map_request(const MapRequest& request);

// The response to the MAP request with `nonce` for UDP `internal_port`. A gateway that speaks
// only NAT-PMP answers in its own version: that reads as kResultUnsupportedVersion. Errors
// (kProtocol): not a MAP response, too short, another request's nonce or port.
Result<MapResponse> decode_map_response(std::span<const uint8_t> datagram, const Nonce& nonce,
                                        uint16_t internal_port);

}  // namespace vorel::net::pcp
