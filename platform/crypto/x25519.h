// X25519 (RFC 7748) over libsodium.
//
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace vorel::crypto {

using X25519Key = std::array<uint8_t, 32>;

// X25519(scalar, 9): the public key of a private key.
X25519Key x25519_public(const X25519Key& private_key);

// X25519(scalar, u). nullopt when the result is all zeros (u of small order), which RFC 9180
// and RFC 7748 require callers to refuse.
std::optional<X25519Key> x25519(const X25519Key& scalar, const X25519Key& u_coordinate);

}  // namespace vorel::crypto
