// What an endpoint reads from a datagram before any connection has it: the destination
// connection ID that routes it, whether it may open a connection, and the stateless reset that
// answers a packet of a connection we no longer know. No state, no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vorel::net::detail {

// Length of the connection IDs we hand out; short-header packets carry no length of their own.
constexpr size_t kCidLength = 16;

// The endpoint's secret from which the stateless reset token of each of its connection IDs is
// derived, so that it can answer for connections it has forgotten.
using ResetSecret = std::array<uint8_t, 32>;

// The destination connection ID of a QUIC v1 datagram, as a routing key; nullopt when the
// datagram does not parse (garbage, or a version we do not speak).
std::optional<std::string> destination_cid(std::span<const uint8_t> datagram);

// Whether the datagram has a long header (handshake packets; only those can open a connection).
inline bool has_long_header(std::span<const uint8_t> datagram) {
  return !datagram.empty() && (datagram[0] & 0x80) != 0;
}

// Whether the datagram is a client's first packet that a server may accept.
bool is_acceptable_initial(std::span<const uint8_t> datagram);

// The stateless reset answering `provoking`, a packet for a connection ID derived from `secret`;
// nullopt when the packet is too short to be answered (a reset must be shorter than what
// provoked it, or two endpoints could ping-pong forever) or does not parse.
std::optional<std::vector<uint8_t>> stateless_reset_reply(std::span<const uint8_t> provoking,
                                                          const ResetSecret& secret);

}  // namespace vorel::net::detail
