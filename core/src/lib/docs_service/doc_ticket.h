// Document tickets: a capability (read: the namespace id; write: its secret) and the nodes to
// sync with, as "doc" followed by lower-case base32 without padding of
//
//   u8 version 1 | u8 kind (0 read, 1 write) | 32 bytes | u8 n (at most kMaxTicketPeers) |
//   n x (u16 big-endian length | the node's address card)
//
// An address card is the endpoint ticket's binary form without a credential, the one form in
// which this library passes a node's address around.
// Pure functions; any thread. Errors are kInvalidArgument.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/lib/endpoint/address_card.h"
#include "core/src/lib/endpoint/node_addr.h"
#include "platform/base/error.h"

namespace vorel::docs_service {

inline constexpr size_t kMaxTicketPeers = 16;

struct DocCapability {
  enum class Kind : uint8_t { kRead = 0, kWrite = 1 };
  Kind kind = Kind::kRead;
  std::array<uint8_t, 32> material{};  // the namespace id, or its secret

  // The namespace id either way.
  std::array<uint8_t, 32> namespace_id() const;
};

struct DocTicket {
  DocCapability capability;
  std::vector<endpoint::AddressCard> peers;
};

// Errors: more than kMaxTicketPeers peers; an address that does not parse.
[[nodiscard]] Result<std::string> encode_doc_ticket(const DocCapability& capability,
                                                    const std::vector<endpoint::CoreNodeAddr>& peers);
[[nodiscard]] Result<DocTicket> decode_doc_ticket(std::string_view text);

}  // namespace vorel::docs_service
