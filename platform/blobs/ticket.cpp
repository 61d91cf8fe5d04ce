/*
 * Converts a blob ticket to text and back, keeping both directions to the same limits so that
 * whatever is encoded also parses. Encoding checks only the address length before packing the
 * bytes; parsing rejects bad input in stages, from text length to format byte, and fills a ticket
 * only after the last check.
 */
#include "platform/blobs/ticket.h"

#include <algorithm>

#include "platform/base/base32.h"

namespace vorel::blobs {
namespace {

constexpr uint8_t kVersion = 1;
// Version byte, format byte and 32-byte hash make 34; the address starts at this offset.
constexpr size_t kFixedSize = 2 + sizeof(Hash);
// Checked before any decoding, so an oversized paste costs nothing.
constexpr size_t kMaxTextSize =
    kBlobTicketPrefix.size() + ((kFixedSize + kMaxTicketAddress) * 8 + 4) / 5;

}  // namespace

Result<std::string> blob_ticket_to_string(const BlobTicket& ticket) {
  if (ticket.address.empty() || ticket.address.size() > kMaxTicketAddress) {
    return fail(Error::invalid_argument("blob ticket address must be 1 to 256 bytes, got " +
                                        std::to_string(ticket.address.size())));
  }
  std::vector<uint8_t> bytes{kVersion, static_cast<uint8_t>(ticket.format)};
  bytes.insert(bytes.end(), ticket.hash.begin(), ticket.hash.end());
  bytes.insert(bytes.end(), ticket.address.begin(), ticket.address.end());
  return std::string(kBlobTicketPrefix) + base32_encode(bytes);
}

Result<BlobTicket> parse_blob_ticket(std::string_view text) {
  // The limit is 468 characters: 4 of prefix and 464 of base32, which carry 290 bytes. Less the
  // fixed 34, that leaves at most 256 for the address, so its upper bound needs no second check
  // after decoding.
  if (text.size() > kMaxTextSize) {
    return fail(Error::invalid_argument("blob ticket text of " + std::to_string(text.size()) +
                                        " characters is too long"));
  }
  if (!text.starts_with(kBlobTicketPrefix)) {
    return fail(Error::invalid_argument("blob ticket must start with 'blob'"));
  }
  auto bytes = base32_decode(text.substr(kBlobTicketPrefix.size()));
  if (!bytes) {
    return fail(Error::invalid_argument("blob ticket: " + bytes.error().message()));
  }
  // Exactly 34 bytes is refused too, since the address would be empty; this also guards the
  // indexing below.
  if (bytes->size() <= kFixedSize) {
    return fail(Error::invalid_argument("blob ticket too short for a hash and an address"));
  }
  if ((*bytes)[0] != kVersion) {
    return fail(Error::invalid_argument("unknown blob ticket version " +
                                        std::to_string((*bytes)[0])));
  }
  const uint8_t format = (*bytes)[1];
  if (format > static_cast<uint8_t>(BlobFormat::kHashSeq)) {
    return fail(Error::invalid_argument("unknown blob format " + std::to_string(format)));
  }
  BlobTicket ticket;
  ticket.format = static_cast<BlobFormat>(format);
  std::copy_n(bytes->begin() + 2, sizeof(Hash), ticket.hash.begin());
  ticket.address.assign(bytes->begin() + kFixedSize, bytes->end());
  return ticket;
}

}  // namespace vorel::blobs
