/*
 * Converts between the text-and-bytes form of a ticket and the core record, and renders the former
 * as a one-line description. The way to the core parses field by field and stops at the first
 * failure, while the way back only formats and reports no errors. Both use one table of credential
 * names, searched by name in one direction and indexed by code in the other. The address count and
 * the size limits are not checked here; `encode` does that.
 */
#include "core/src/ticket/ticket_fields.h"

#include <algorithm>

#include "core/src/json/writer.h"
#include "platform/crypto/hex.h"

namespace vorel::ticket {
namespace {

struct CredentialName {
  const char* name;
  CredentialCode code;
};
// Each entry must sit at the index equal to its code, because `from_core` uses the code as an
// index: `kRegistryRead` is 3 and is entry 3.
constexpr CredentialName kCredentialNames[] = {
    {"open", CredentialCode::kOpen},
    {"consumer_rcan", CredentialCode::kConsumerRcan},
    {"enrollment", CredentialCode::kEnrollment},
    {"registry_read", CredentialCode::kRegistryRead},
};

Error invalid(std::string message) { return Error::invalid_argument(std::move(message)); }

Result<std::optional<Credential>> credential_of(const TicketFields& fields) {
  // Without a type there is no credential, even if `credential_data` is set; that data is ignored.
  if (!fields.credential_type) return std::nullopt;
  const std::string& type = *fields.credential_type;
  const auto* entry = std::ranges::find(kCredentialNames, type, &CredentialName::name);
  if (entry == std::end(kCredentialNames)) {
    return fail(invalid("unknown credential_type '" + type + "'"));
  }
  Credential credential{entry->code, {}};
  if (entry->code == CredentialCode::kRegistryRead) {
    if (!fields.credential_data) {
      return fail(invalid("registry_read credential requires 32 bytes (namespace_id)"));
    }
    if (fields.credential_data->size() != 32) {
      return fail(invalid("registry_read credential_data must be exactly 32 bytes"));
    }
  }
  // Data given with an open credential is dropped. For the opaque types missing data is accepted
  // and leaves the payload empty.
  if (entry->code != CredentialCode::kOpen && fields.credential_data) {
    credential.payload = *fields.credential_data;
  }
  return credential;
}

// Some("text") or None, as the text form of the ticket shows optional values.
std::string optional_text(const std::optional<std::string>& value) {
  return value ? "Some(" + json::quote(*value) + ")" : "None";
}

// The first `count` characters (code points) of UTF-8 `text`.
std::string first_characters(const std::string& text, size_t count) {
  size_t end = 0;
  for (size_t seen = 0; end < text.size(); ++end) {
    // UTF-8 continuation bytes (10xxxxxx) are not counted, so the cut falls before a leading byte
    // and never splits a character. For "éa" and a count of 1, the two bytes of "é" pass and the
    // loop stops at "a" with `end` = 2. Shorter text is returned whole.
    if ((static_cast<uint8_t>(text[end]) & 0xC0) != 0x80 && seen++ == count) break;
  }
  return text.substr(0, end);
}

}  // namespace

Result<VorelTicket> to_core(const TicketFields& fields) {
  VorelTicket ticket;
  auto id = crypto::from_hex(fields.endpoint_id);
  if (!id) return fail(invalid("bad endpoint_id hex: " + id.error().message()));
  // Must come before the copy, which writes into a fixed array of 32 bytes.
  if (id->size() != 32) return fail(invalid("endpoint_id must be 32 bytes (64 hex chars)"));
  std::ranges::copy(*id, ticket.endpoint_id.begin());
  if (fields.relay_addr) {
    auto relay = parse_socket_addr(*fields.relay_addr);
    if (!relay) return fail(invalid("bad relay addr: " + relay.error().message()));
    ticket.relay_addr = *relay;
  }
  for (const std::string& entry : fields.direct_addrs) {
    auto direct = parse_socket_addr(entry);
    if (!direct) {
      return fail(invalid("bad direct addr '" + entry + "': " + direct.error().message()));
    }
    ticket.direct_addrs.push_back(*direct);
  }
  auto credential = credential_of(fields);
  if (!credential) return fail(credential.error());
  ticket.credential = std::move(*credential);
  return ticket;
}

TicketFields from_core(const VorelTicket& ticket) {
  TicketFields fields;
  fields.endpoint_id = crypto::to_hex(ticket.endpoint_id);
  if (ticket.relay_addr) fields.relay_addr = to_string(*ticket.relay_addr);
  for (const SocketAddr& addr : ticket.direct_addrs) fields.direct_addrs.push_back(to_string(addr));
  if (ticket.credential) {
    fields.credential_type = kCredentialNames[size_t(ticket.credential->code)].name;
    if (ticket.credential->code != CredentialCode::kOpen) {
      fields.credential_data = ticket.credential->payload;
    }
  }
  return fields;
}

std::string describe(const TicketFields& fields) {
  // The id is still unchecked text here, so it may be short or not ASCII.
  const std::string shown = first_characters(fields.endpoint_id, 8);
  return "VorelTicket(endpoint_id='" + shown + "...', relay=" + optional_text(fields.relay_addr) +
         ", direct=" + std::to_string(fields.direct_addrs.size()) +
         ", cred=" + optional_text(fields.credential_type) + ")";
}

}  // namespace vorel::ticket
