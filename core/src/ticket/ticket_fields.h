// The ticket as its Python class holds it: text and bytes exactly as given, validated only when
// converted to the core record for encoding.
//
// Plain values; pure functions; any thread. All errors are kInvalidArgument.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/src/ticket/ticket.h"

namespace vorel::ticket {

struct TicketFields {
  std::string endpoint_id;                // 64 hex characters expected
  std::optional<std::string> relay_addr;  // "ip:port"
  std::vector<std::string> direct_addrs;  // "ip:port" each
  std::optional<std::string> credential_type;  // "open", "consumer_rcan", "enrollment", "registry_read"
  std::optional<std::vector<uint8_t>> credential_data;
};

// Checks in this order: endpoint id hex and length, relay address, direct addresses,
// credential type and data. Errors: "bad endpoint_id hex: ...", "endpoint_id must be 32 bytes
// (64 hex chars)", "bad relay addr: ...", "bad direct addr '...': ...", the registry_read
// length messages, "unknown credential_type '...'".
[[nodiscard]] Result<VorelTicket> to_core(const TicketFields& fields);

// Lower-case hex identity, standard address text; an open credential has no data.
TicketFields from_core(const VorelTicket& ticket);

// "VorelTicket(endpoint_id='0123abcd...', relay=None, direct=2, cred=Some(\"open\"))".
std::string describe(const TicketFields& fields);

}  // namespace vorel::ticket
