/*
 * Converts a peer address between text fields, a line-based byte form and the parsed form the
 * transport dials. Decoding bytes checks only their encoding, so a value from `from_bytes` can
 * still be refused by `core_to_endpoint_addr`, where the identity, addresses and relay URL are
 * parsed. The other direction, `endpoint_addr_to_core`, formats values already parsed and cannot
 * report an error.
 */
#include "core/src/lib/endpoint/node_addr.h"

#include "core/src/canonical/utf8_check.h"
#include "core/src/lib/endpoint/debug_text.h"
#include "core/src/lib/endpoint/url.h"

namespace vorel::endpoint {
Status check_utf8(std::span<const uint8_t> data) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  if (auto problem = canonical::describe_invalid_utf8(text)) {
    return fail(Error::invalid_argument(*problem));
  }
  return {};
}

std::string CoreNodeAddr::debug_text() const {
  std::string out = "CoreNodeAddr { endpoint_id: " + quote_debug(endpoint_id) + ", relay_url: ";
  out += relay_url ? "Some(" + quote_debug(*relay_url) + ")" : std::string("None");
  out += ", direct_addresses: [";
  for (size_t i = 0; i < direct_addresses.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote_debug(direct_addresses[i]);
  }
  out += "] }";
  return out;
}

std::vector<uint8_t> CoreNodeAddr::to_bytes() const {
  std::string text = endpoint_id + "\n" + relay_url.value_or("") + "\n";
  for (size_t i = 0; i < direct_addresses.size(); ++i) {
    if (i > 0) text += '\n';
    text += direct_addresses[i];
  }
  return {text.begin(), text.end()};
}

Result<CoreNodeAddr> CoreNodeAddr::from_bytes(std::span<const uint8_t> data) {
  if (auto utf8 = check_utf8(data); !utf8) return fail(utf8.error());
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  CoreNodeAddr addr;
  size_t index = 0;
  for (;;) {
    const size_t end = text.find('\n');
    // On the last line `end` is npos, so `substr` takes all that remains. Empty input therefore
    // yields one empty piece and succeeds with an empty endpoint id.
    std::string_view piece = text.substr(0, end);
    if (index == 0) {
      addr.endpoint_id = std::string(piece);
    } else if (index == 1) {
      // An empty second line means no relay, so a relay set to an empty string comes back as
      // nullopt.
      if (!piece.empty()) addr.relay_url = std::string(piece);
    } else if (!piece.empty()) {
      addr.direct_addresses.emplace_back(piece);
    }
    ++index;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return addr;
}

CoreNodeAddr endpoint_addr_to_core(const EndpointAddr& addr) {
  CoreNodeAddr core;
  core.endpoint_id = net::to_hex(addr.id);
  core.relay_url = addr.relay_url;
  for (const net::SocketAddr& direct : addr.direct_addresses) {
    core.direct_addresses.push_back(direct.to_string());
  }
  return core;
}

Result<EndpointAddr> core_to_endpoint_addr(const CoreNodeAddr& addr) {
  EndpointAddr out;
  auto id = net::parse_endpoint_id(addr.endpoint_id);
  if (!id) return fail(id.error());
  out.id = *id;
  for (const std::string& text : addr.direct_addresses) {
    auto parsed = net::SocketAddr::parse(text);
    if (!parsed) return fail(parsed.error());
    out.direct_addresses.push_back(*parsed);
  }
  if (addr.relay_url) {
    // Parsed only to reject a bad URL; the text is passed on as given, without the lower-cased
    // scheme.
    auto url = parse_url(*addr.relay_url);
    if (!url) return fail(url.error());
    out.relay_url = addr.relay_url;
  }
  return out;
}

}  // namespace vorel::endpoint
