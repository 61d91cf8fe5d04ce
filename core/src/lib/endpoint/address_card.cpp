/*
 * Packs a node address into ticket bytes under a size limit and unpacks it again. Encoding starts
 * with the identity and relay, then adds direct addresses one at a time while the result still
 * fits. Decoding rejects a ticket with a credential and rebuilds the relay URL from the bare
 * socket address.
 */
#include "core/src/lib/endpoint/address_card.h"

#include "core/src/ticket/ticket.h"
#include "platform/net/relay/relay_url.h"

namespace vorel::endpoint {
namespace {

// The relay's socket address, when its URL names an IP address.
std::optional<ticket::SocketAddr> relay_socket(const std::optional<std::string>& relay_url) {
  if (!relay_url) return std::nullopt;
  auto url = net::RelayUrl::parse(*relay_url);
  if (!url) return std::nullopt;
  // A host name does not parse as a socket address, so such a relay is left out of the card
  // without an error.
  auto parsed = ticket::parse_socket_addr(url->authority());
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace

Result<std::vector<uint8_t>> encode_address_card(const CoreNodeAddr& address, size_t max_size) {
  auto id = net::parse_endpoint_id(address.endpoint_id);
  if (!id) return fail(id.error());
  ticket::VorelTicket card;
  card.endpoint_id = *id;
  card.relay_addr = relay_socket(address.relay_url);
  auto bytes = ticket::encode(card);
  if (!bytes) return fail(bytes.error());
  // The identity and relay are not optional at this point: if they alone exceed the limit, the
  // call fails.
  if (bytes->size() > max_size) {
    return fail(Error::invalid_argument("no room for a node address in " +
                                        std::to_string(max_size) + " bytes"));
  }
  for (const auto& text : address.direct_addresses) {
    if (card.direct_addrs.size() == ticket::kMaxDirectAddrs) break;
    auto parsed = ticket::parse_socket_addr(text);
    if (!parsed) return fail(parsed.error());
    card.direct_addrs.push_back(*parsed);
    auto longer = ticket::encode(card);
    // `bytes` still holds the last encoding that fitted, so the address just added is dropped.
    // Later addresses are not tried, even if a shorter one would fit.
    if (!longer || longer->size() > max_size) break;
    bytes = std::move(longer);
  }
  return std::move(*bytes);
}

Result<AddressCard> decode_address_card(std::span<const uint8_t> bytes) {
  auto card = ticket::decode(bytes);
  if (!card) return fail(Error::invalid_argument("node address: " + card.error().display()));
  if (card->credential) {
    return fail(Error::invalid_argument("node address must not carry a credential"));
  }
  AddressCard result{card->endpoint_id, {}, std::nullopt};
  if (card->relay_addr) {
    auto relay = net::SocketAddr::parse(ticket::to_string(*card->relay_addr));
    if (!relay) return fail(relay.error());
    // The card holds no scheme, so the port decides: 443 gives https, and 8080, for instance,
    // gives http.
    result.relay_url = (relay->port() == 443 ? "https://" : "http://") + relay->to_string();
  }
  for (const auto& direct : card->direct_addrs) {
    auto parsed = net::SocketAddr::parse(ticket::to_string(direct));
    if (!parsed) return fail(parsed.error());
    result.addresses.push_back(*parsed);
  }
  return result;
}

}  // namespace vorel::endpoint
