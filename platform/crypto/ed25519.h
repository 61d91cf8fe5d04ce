// Ed25519 (RFC 8032, PureEdDSA) with 32-byte secret keys (the seed, never the expanded form).
//
// Pure functions; any thread. Expanded key material is wiped before each function returns, or
// when the Ed25519SigningKey holding it is destroyed.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace vorel::crypto {

using Ed25519Secret = std::array<uint8_t, 32>;
using Ed25519Public = std::array<uint8_t, 32>;
using Ed25519Signature = std::array<uint8_t, 64>;

Ed25519Public ed25519_public_from_secret(const Ed25519Secret& secret);

// A secret expanded once for many signatures: expanding costs as much as signing, so a signer
// that signs twice per write halves its cost by keeping the key. Neither copied nor moved, so
// that the expanded bytes live in one place only.
class Ed25519SigningKey {
 public:
  explicit Ed25519SigningKey(const Ed25519Secret& secret);
  ~Ed25519SigningKey();
  Ed25519SigningKey(const Ed25519SigningKey&) = delete;
  Ed25519SigningKey& operator=(const Ed25519SigningKey&) = delete;

  const Ed25519Public& public_key() const { return public_key_; }
  // As ed25519_sign with the secret this key was made from.
  Ed25519Signature sign(std::span<const uint8_t> message) const;

 private:
  std::array<uint8_t, 64> expanded_;  // the seed, then the public key
  Ed25519Public public_key_;
};

// Deterministic: the same secret and message always give the same signature.
Ed25519Signature ed25519_sign(const Ed25519Secret& secret, std::span<const uint8_t> message);

// False for a public key that is not 32 bytes or not a curve point, a signature that is not
// 64 bytes, or a signature that does not verify.
bool ed25519_verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                    std::span<const uint8_t> signature);

}  // namespace vorel::crypto
