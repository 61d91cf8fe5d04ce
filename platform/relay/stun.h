// The smallest part of STUN (RFC 8489) a relay's UDP probe port needs: a Binding request with no
// attributes, and its success response carrying XOR-MAPPED-ADDRESS, the address the server saw.
//
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/net/socket_addr.h"

namespace vorel::relay {

using StunTransactionId = std::array<uint8_t, 12>;

std::vector<uint8_t> stun_binding_request(const StunTransactionId& transaction);
// The transaction id of a well-formed Binding request (header checks only), else nullopt.
std::optional<StunTransactionId> parse_stun_binding_request(std::span<const uint8_t> datagram);
std::vector<uint8_t> stun_binding_response(const StunTransactionId& transaction,
                                           const net::SocketAddr& mapped);
// The XOR-MAPPED-ADDRESS of a Binding success response for `transaction`, else nullopt.
std::optional<net::SocketAddr> parse_stun_binding_response(std::span<const uint8_t> datagram,
                                                           const StunTransactionId& transaction);

}  // namespace vorel::relay
