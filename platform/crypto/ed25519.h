// Ed25519 (RFC 8032, PureEdDSA) with 32-byte secret keys (the seed, never the expanded form).
//
// Pure functions; any thread. Expanded key material is wiped before each function returns.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace vorel::crypto {

using Ed25519Secret = std::array<uint8_t, 32>;
using Ed25519Public = std::array<uint8_t, 32>;
using Ed25519Signature = std::array<uint8_t, 64>;

Ed25519Public ed25519_public_from_secret(const Ed25519Secret& secret);

// Deterministic: the same secret and message always give the same signature.
Ed25519Signature ed25519_sign(const Ed25519Secret& secret, std::span<const uint8_t> message);

// False for a public key that is not 32 bytes or not a curve point, a signature that is not
// 64 bytes, or a signature that does not verify.
bool ed25519_verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                    std::span<const uint8_t> signature);

}  // namespace vorel::crypto
