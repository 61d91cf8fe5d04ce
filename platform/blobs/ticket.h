// A blob ticket: everything needed to fetch a blob from one node, as text. The text is "blob"
// and the lowercase base32 (RFC 4648 alphabet, no padding) of:
//   u8 version 1 | u8 format (0 raw, 1 hash sequence) | hash[32] | node address
// The node address is the endpoint ticket's binary form without a credential. Its codec lives
// above this layer, so here it is opaque bytes: it runs to the end of the ticket, and the
// caller's address decoder must consume all of them.
//
// Plain values; pure functions; any thread. Errors are kInvalidArgument.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/blobs/hash_format.h"
#include "platform/blobs/tree.h"

namespace vorel::blobs {

struct BlobTicket {
  BlobFormat format = BlobFormat::kRaw;
  Hash hash{};
  std::vector<uint8_t> address;  // 1..kMaxTicketAddress bytes, not interpreted here

  bool operator==(const BlobTicket&) const = default;
};

// The endpoint ticket's bound on its whole binary form.
inline constexpr size_t kMaxTicketAddress = 256;
inline constexpr std::string_view kBlobTicketPrefix = "blob";

// Errors: an empty address or one above kMaxTicketAddress bytes.
[[nodiscard]] Result<std::string> blob_ticket_to_string(const BlobTicket& ticket);

// Errors: text longer than any ticket, a missing prefix, characters outside the alphabet, base32
// with impossible trailing bits, an unknown version or format, too few bytes for the hash and
// an address.
[[nodiscard]] Result<BlobTicket> parse_blob_ticket(std::string_view text);

}  // namespace vorel::blobs
