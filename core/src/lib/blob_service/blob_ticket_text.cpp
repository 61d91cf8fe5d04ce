#include "core/src/lib/blob_service/blob_ticket_text.h"

#include <algorithm>

#include "core/src/ticket/ticket.h"
#include "platform/blobs/ticket.h"

namespace vorel::blob_service {

Result<std::string> make_blob_ticket(const endpoint::CoreNodeAddr& address,
                                     const blobs::HashAndFormat& what) {
  auto id = net::parse_endpoint_id(address.endpoint_id);
  if (!id) return fail(id.error());
  ticket::VorelTicket card;
  card.endpoint_id = *id;
  for (const auto& text : address.direct_addresses) {
    if (card.direct_addrs.size() == ticket::kMaxDirectAddrs) break;
    auto parsed = ticket::parse_socket_addr(text);
    if (!parsed) return fail(parsed.error());
    card.direct_addrs.push_back(*parsed);
  }
  auto bytes = ticket::encode(card);
  if (!bytes) return fail(bytes.error());
  return blobs::blob_ticket_to_string({what.format, what.hash, std::move(*bytes)});
}

Result<BlobTicketInfo> read_blob_ticket(std::string_view text) {
  auto parsed = blobs::parse_blob_ticket(text);
  if (!parsed) return fail(parsed.error());
  auto card = ticket::decode(parsed->address);
  if (!card) {
    return fail(Error::invalid_argument("blob ticket address: " + card.error().display()));
  }
  if (card->credential) {
    return fail(Error::invalid_argument("blob ticket address must not carry a credential"));
  }
  BlobTicketInfo info{{parsed->hash, parsed->format}, card->endpoint_id, {}};
  for (const auto& direct : card->direct_addrs) {
    auto address = net::SocketAddr::parse(ticket::to_string(direct));
    if (!address) return fail(address.error());
    info.addresses.push_back(*address);
  }
  return info;
}

}  // namespace vorel::blob_service
