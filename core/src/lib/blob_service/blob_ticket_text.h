// Blob tickets with their node address: the address travels in the endpoint ticket's binary
// form, without a credential, so one codec serves every kind of ticket.
//
// Pure functions; any thread. Errors are kInvalidArgument with the codec's message.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/lib/endpoint/node_addr.h"
#include "platform/base/error.h"
#include "platform/blobs/hash_format.h"
#include "platform/net/identity.h"
#include "platform/net/socket_addr.h"

namespace vorel::blob_service {

struct BlobTicketInfo {
  blobs::HashAndFormat what;
  net::EndpointId provider{};
  std::vector<net::SocketAddr> addresses;
  std::optional<std::string> relay_url;  // the provider's home relay, when the ticket has it
};

// Errors: an address the ticket cannot carry.
[[nodiscard]] Result<std::string> make_blob_ticket(const endpoint::CoreNodeAddr& address,
                                                   const blobs::HashAndFormat& what);
// Errors: the blob ticket's, then the address's: not exactly one endpoint ticket, or one with a
// credential.
[[nodiscard]] Result<BlobTicketInfo> read_blob_ticket(std::string_view text);

}  // namespace vorel::blob_service
