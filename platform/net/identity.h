// Endpoint identities: Ed25519 key pairs (libsodium) and the text forms of public keys.
//
// An endpoint is addressed by its 32-byte Ed25519 public key (`EndpointId`). Text forms are 64
// lower-case hex characters (what this library produces) or 52 lower-case base32 characters
// (RFC 4648 alphabet, no padding), both accepted when parsing.
// Thread safety: values.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace vorel::net {

using EndpointId = std::array<uint8_t, 32>;

// The 32-byte seed from which the key pair is derived (what `export_secret_key` returns).
using SecretKey = std::array<uint8_t, 32>;

struct Identity {
  SecretKey secret{};
  EndpointId public_key{};

  // A fresh random identity.
  static Identity generate();
  static Identity from_secret(const SecretKey& secret);
};

std::string to_hex(std::span<const uint8_t> bytes);
// The first 5 bytes in hex: the short form used in log lines.
std::string short_id(const EndpointId& id);
// The 52 lower-case base32 characters of `id` (short enough for one DNS label).
std::string to_base32(const EndpointId& id);

// Parses hex or base32 text. Errors (kInvalidArgument): wrong length or characters, or bytes
// that are not a valid Ed25519 public key.
[[nodiscard]] Result<EndpointId> parse_endpoint_id(std::string_view text);

}  // namespace vorel::net
