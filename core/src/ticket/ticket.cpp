/*
 * Turns a ticket record into its binary wire form and back, and wraps that form in prefixed Base58
 * text. Encoding appends the fields to one growing buffer; decoding walks a single cursor, `pos`,
 * through the input in the same field order and checks that enough bytes remain before reading
 * them. The text functions are thin layers: one encodes and then adds the prefix, the other strips
 * the prefix, undoes Base58 and hands the bytes to the binary decoder. No state is kept between
 * calls.
 */
#include "core/src/ticket/ticket.h"

#include <algorithm>
#include <cstdio>

#include "platform/crypto/base58.h"

namespace vorel::ticket {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kVersion = 1;
constexpr uint8_t kRelayNone = 0;
constexpr uint8_t kRelayIpv4 = 1;
constexpr uint8_t kRelayIpv6 = 2;
constexpr uint8_t kAddrIpv4 = 0;
constexpr uint8_t kAddrIpv6 = 1;
constexpr size_t kIpv4Size = 6;   // address and port
constexpr size_t kIpv6Size = 18;  // address and port

Error invalid(std::string message) { return Error::invalid_argument(std::move(message)); }

void write_addr(Bytes& out, const SocketAddr& addr) {
  // An IPv4 address is taken from the first 4 bytes of the `ip` array, which is also where
  // `read_addr` puts it back.
  out.insert(out.end(), addr.ip.begin(), addr.ip.begin() + (addr.is_ipv6 ? 16 : 4));
  // High byte first: port 443 (0x01BB) is written as 01 BB.
  out.push_back(static_cast<uint8_t>(addr.port >> 8));
  out.push_back(static_cast<uint8_t>(addr.port));
}

// Reads an address of the given family; the caller has checked that enough bytes remain.
SocketAddr read_addr(std::span<const uint8_t> data, size_t& pos, bool is_ipv6) {
  SocketAddr addr;
  addr.is_ipv6 = is_ipv6;
  const size_t ip_size = is_ipv6 ? 16 : 4;
  std::copy_n(data.begin() + pos, ip_size, addr.ip.begin());
  addr.port = static_cast<uint16_t>(data[pos + ip_size] << 8 | data[pos + ip_size + 1]);
  pos += ip_size + 2;
  return addr;
}

// The credential TLV that may end the ticket. `pos` is just past the direct addresses.
Result<std::optional<Credential>> read_credential(std::span<const uint8_t> data, size_t& pos) {
  // Ending right after the addresses is a valid ticket without a credential, so this returns an
  // empty optional and not an error.
  if (pos == data.size()) return std::nullopt;
  if (data.size() - pos < 3) return fail(invalid("truncated credential TLV header"));
  const uint8_t code = data[pos];
  const size_t length = size_t(data[pos + 1]) << 8 | data[pos + 2];
  pos += 3;
  if (length > kMaxCredentialPayload) return fail(invalid("credential payload too large"));
  // `pos` never exceeds the size here, so the subtraction cannot wrap around.
  if (data.size() - pos < length) return fail(invalid("truncated credential payload"));
  // This bound relies on the codes being contiguous with `kRegistryRead` the highest; a new code
  // above it is rejected until the bound moves too.
  if (code > uint8_t(CredentialCode::kRegistryRead)) {
    // The message needs 29 bytes with its terminator, so 40 leaves room.
    char text[40];
    std::snprintf(text, sizeof text, "unknown credential type 0x%02x", code);
    return fail(invalid(text));
  }
  Credential credential{static_cast<CredentialCode>(code), {}};
  if (credential.code == CredentialCode::kRegistryRead && length != 32) {
    return fail(invalid("registry_read credential must be 32 bytes"));
  }
  // An open credential carries nothing; payload bytes sent with it are dropped.
  if (credential.code != CredentialCode::kOpen) {
    credential.payload.assign(data.begin() + pos, data.begin() + pos + length);
  }
  // Advances over a dropped payload as well, or `decode` would report those bytes as trailing.
  pos += length;
  return credential;
}

}  // namespace

Result<Bytes> encode(const VorelTicket& ticket) {
  const size_t count = ticket.direct_addrs.size();
  // The count is stored in four bits, so 16 would not fit.
  if (count > kMaxDirectAddrs) return fail(invalid("too many direct addresses (max 15)"));
  Bytes out(ticket.endpoint_id.begin(), ticket.endpoint_id.end());
  const uint8_t relay_type =
      !ticket.relay_addr ? kRelayNone : ticket.relay_addr->is_ipv6 ? kRelayIpv6 : kRelayIpv4;
  // Version 1 with an IPv4 relay gives 0x10 | 0x04 = 0x14.
  out.push_back(static_cast<uint8_t>(kVersion << 4 | relay_type << 2));
  if (ticket.relay_addr) write_addr(out, *ticket.relay_addr);
  out.push_back(static_cast<uint8_t>(count << 4));
  if (count > 0) {
    // Four types share a byte, rounded up: 5 addresses need (5 + 3) / 4 = 2 bytes. The zero fill
    // matters because the types are ORed in and unused slots stay 0.
    Bytes types((count + 3) / 4, 0);
    for (size_t i = 0; i < count; ++i) {
      const uint8_t type = ticket.direct_addrs[i].is_ipv6 ? kAddrIpv6 : kAddrIpv4;
      // Address 5 lands in byte 1 with shift 6 - 2 * 1 = 4, so an IPv6 type there sets 0x10.
      types[i / 4] |= static_cast<uint8_t>(type << (6 - 2 * (i % 4)));
    }
    out.insert(out.end(), types.begin(), types.end());
    for (const SocketAddr& addr : ticket.direct_addrs) write_addr(out, addr);
  }
  if (ticket.credential) {
    // An open credential is written bare, whatever payload the record holds.
    static const Bytes kNoPayload;
    const bool open = ticket.credential->code == CredentialCode::kOpen;
    const Bytes& payload = open ? kNoPayload : ticket.credential->payload;
    if (payload.size() > kMaxCredentialPayload) {
      return fail(invalid("credential payload too large (" + std::to_string(payload.size()) +
                          " > 220)"));
    }
    out.push_back(static_cast<uint8_t>(ticket.credential->code));
    out.push_back(static_cast<uint8_t>(payload.size() >> 8));
    out.push_back(static_cast<uint8_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
  }
  // The separate limits do not bound the total: 15 IPv6 addresses alone take 270 bytes.
  if (out.size() > kMaxTicketSize) {
    return fail(invalid("encoded ticket too large (" + std::to_string(out.size()) + " > 256 bytes)"));
  }
  return out;
}

Result<VorelTicket> decode(std::span<const uint8_t> data) {
  const size_t n = data.size();
  if (n > kMaxTicketSize) {
    return fail(invalid("ticket too large (" + std::to_string(n) + " > 256 bytes)"));
  }
  // The minimum covers the 32-byte id, the header and the count byte, so `data[32]` below exists.
  if (n < kMinTicketSize) return fail(invalid("ticket too short"));
  VorelTicket ticket;
  std::copy_n(data.begin(), 32, ticket.endpoint_id.begin());
  const uint8_t header = data[32];
  if (header >> 4 != kVersion) {
    return fail(invalid("unsupported ticket version " + std::to_string(header >> 4)));
  }
  const uint8_t relay_type = (header >> 2) & 0x03;
  if (relay_type == 3) return fail(invalid("reserved relay type 3"));
  size_t pos = 33;
  if (relay_type == kRelayIpv6 && n < pos + kIpv6Size) return fail(invalid("truncated IPv6 relay"));
  if (relay_type == kRelayIpv4 && n < pos + kIpv4Size) return fail(invalid("truncated IPv4 relay"));
  if (relay_type != kRelayNone) ticket.relay_addr = read_addr(data, pos, relay_type == kRelayIpv6);

  // Reachable only with a relay: a 39-byte ticket with an IPv4 relay ends at 33 + 6 = 39, just
  // before the count.
  if (pos == n) return fail(invalid("truncated: missing direct addr count"));
  const size_t count = data[pos++] >> 4;
  const size_t types_size = (count + 3) / 4;
  if (n - pos < types_size) return fail(invalid("truncated type bitfield"));
  // The type bytes are remembered by position, because `pos` moves on through the addresses while
  // the loop still reads the types.
  const size_t types_at = pos;
  pos += types_size;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t type = (data[types_at + i / 4] >> (6 - 2 * (i % 4))) & 0x03;
    // Two bits can hold 2 and 3, which have no address size, so the loop could not find the next
    // address.
    if (type > kAddrIpv6) return fail(invalid("reserved address type " + std::to_string(type)));
    const bool is_ipv6 = type == kAddrIpv6;
    if (n - pos < (is_ipv6 ? kIpv6Size : kIpv4Size)) {
      return fail(invalid(is_ipv6 ? "truncated IPv6 direct addr" : "truncated IPv4 direct addr"));
    }
    ticket.direct_addrs.push_back(read_addr(data, pos, is_ipv6));
  }

  auto credential = read_credential(data, pos);
  if (!credential) return fail(credential.error());
  ticket.credential = std::move(*credential);
  // At most one credential is read, so whatever follows it is refused here instead of being
  // silently ignored.
  if (pos != n) {
    return fail(invalid("trailing bytes after ticket (" + std::to_string(n - pos) + " extra)"));
  }
  return ticket;
}

Result<std::string> to_base58_string(const VorelTicket& ticket) {
  auto bytes = encode(ticket);
  if (!bytes) return fail(bytes.error());
  return std::string(kTextPrefix) + crypto::base58_encode(*bytes);
}

Result<VorelTicket> from_base58_str(std::string_view text) {
  if (!text.starts_with(kTextPrefix)) return fail(invalid("ticket must start with 'vorel1'"));
  // Base58 decoding takes time quadratic in the length: refuse text that cannot be a ticket
  // before decoding it. 256 bytes are at most 350 Base58 characters.
  constexpr size_t kMaxTextLength = 350;
  // The prefix check above guarantees that this subtraction does not wrap.
  const size_t length = text.size() - kTextPrefix.size();
  if (length > kMaxTextLength) {
    return fail(invalid("ticket too large (" + std::to_string(length) + " base58 characters > " +
                        std::to_string(kMaxTextLength) + ")"));
  }
  auto bytes = crypto::base58_decode(text.substr(kTextPrefix.size()));
  if (!bytes) return fail(invalid("invalid base58: " + bytes.error().message()));
  // The length limit on the text is only a coarse filter: 350 characters can still decode to more
  // than 256 bytes, which `decode` refuses.
  return decode(*bytes);
}

}  // namespace vorel::ticket
