/*
 * Joins two codecs in opposite orders: writing encodes the node address as a card and embeds it in
 * the blob ticket, while reading parses the ticket first and then the card inside it.
 */
#include "core/src/lib/blob_service/blob_ticket_text.h"

#include "core/src/lib/endpoint/address_card.h"
#include "platform/blobs/ticket.h"

namespace vorel::blob_service {

Result<std::string> make_blob_ticket(const endpoint::CoreNodeAddr& address,
                                     const blobs::HashAndFormat& what) {
  auto card = endpoint::encode_address_card(address, blobs::kMaxTicketAddress);
  if (!card) return fail(card.error());
  return blobs::blob_ticket_to_string({what.format, what.hash, std::move(*card)});
}

Result<BlobTicketInfo> read_blob_ticket(std::string_view text) {
  auto parsed = blobs::parse_blob_ticket(text);
  if (!parsed) return fail(parsed.error());
  auto card = endpoint::decode_address_card(parsed->address);
  // The prefix tells a bad embedded address from a bad ticket, whose own error is passed on above
  // as it stands.
  if (!card) return fail(Error::invalid_argument("blob ticket " + card.error().display()));
  return BlobTicketInfo{{parsed->hash, parsed->format}, card->id, std::move(card->addresses),
                        std::move(card->relay_url)};
}

}  // namespace vorel::blob_service
