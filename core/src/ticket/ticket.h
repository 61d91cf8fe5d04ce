// The ticket: a compact address card for an endpoint (identity, optional relay address, up to 15
// direct addresses, optional credential) with a binary wire form of at most 256 bytes and a text
// form "vorel1" + Base58 of the wire form.
//
// Wire form (integers big-endian): endpoint id (32) | header: version 1 in bits 7-4, relay type
// in bits 3-2 (0 none, 1 IPv4, 2 IPv6) | relay address and port | direct count in bits 7-4 |
// 2-bit type per direct address (0 IPv4, 1 IPv6), first in the high bits | direct addresses |
// optional credential: code, 2-byte payload length, payload.
//
// Plain values; pure functions; any thread. All errors are kInvalidArgument.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/ticket/socket_addr.h"
#include "platform/base/error.h"

namespace vorel::ticket {

inline constexpr size_t kMaxTicketSize = 256;
inline constexpr size_t kMinTicketSize = 34;
inline constexpr size_t kMaxDirectAddrs = 15;
inline constexpr size_t kMaxCredentialPayload = 220;
inline constexpr std::string_view kTextPrefix = "vorel1";

enum class CredentialCode : uint8_t {
  kOpen = 0,          // no payload
  kConsumerRcan = 1,  // opaque payload
  kEnrollment = 2,    // opaque payload
  kRegistryRead = 3,  // a 32-byte namespace id
};

struct Credential {
  CredentialCode code = CredentialCode::kOpen;
  std::vector<uint8_t> payload;

  bool operator==(const Credential&) const = default;
};

struct VorelTicket {
  std::array<uint8_t, 32> endpoint_id{};  // not validated as a curve point
  std::optional<SocketAddr> relay_addr;
  std::vector<SocketAddr> direct_addrs;
  std::optional<Credential> credential;

  bool operator==(const VorelTicket&) const = default;
};

// Errors: "too many direct addresses (max 15)", "credential payload too large (N > 220)",
// "encoded ticket too large (N > 256 bytes)".
[[nodiscard]] Result<std::vector<uint8_t>> encode(const VorelTicket& ticket);

// Errors, checked in wire order: size limits, version, reserved relay and address types,
// truncations, credential TLV problems, trailing bytes.
[[nodiscard]] Result<VorelTicket> decode(std::span<const uint8_t> data);

[[nodiscard]] Result<std::string> to_base58_string(const VorelTicket& ticket);
// Errors: "ticket must start with 'vorel1'", "invalid base58: ...", and the decode errors.
[[nodiscard]] Result<VorelTicket> from_base58_str(std::string_view text);

}  // namespace vorel::ticket
