// A node's address in the endpoint ticket's binary form without a credential: the compact,
// bounded form in which one node tells another how to reach a third (blob tickets, the gossip
// overlay's peer records).
//
// Pure functions; any thread. Errors are kInvalidArgument with the codec's message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "core/src/lib/endpoint/node_addr.h"
#include "platform/base/error.h"
#include "platform/net/identity.h"
#include "platform/net/socket_addr.h"

namespace vorel::endpoint {

struct AddressCard {
  net::EndpointId id{};
  std::vector<net::SocketAddr> addresses;
  // The home relay. The card's relay slot holds a socket address, so a relay travels only when
  // its URL names an IP address; it comes back as "http://ip:port", or "https://ip:port" on
  // port 443 (an endpoint whose map has a relay at that address dials the map's URL).
  std::optional<std::string> relay_url;
};

// Keeps the direct addresses that fit within `max_size` bytes, in order, and the relay when its
// URL names an IP address. Errors: an identity or address that does not parse; no room even
// for the identity.
[[nodiscard]] Result<std::vector<uint8_t>> encode_address_card(const CoreNodeAddr& address,
                                                               size_t max_size);
// Errors: not exactly one endpoint ticket's bytes, or one carrying a credential.
[[nodiscard]] Result<AddressCard> decode_address_card(std::span<const uint8_t> bytes);

}  // namespace vorel::endpoint
