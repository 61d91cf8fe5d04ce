/*
 * Signs and verifies detached Ed25519 signatures through libsodium. The one-off functions build a
 * temporary Ed25519SigningKey, so its destructor does the wiping for them too.
 */
#include "platform/crypto/ed25519.h"

#include <sodium.h>

#include "platform/crypto/sodium_init.h"

namespace vorel::crypto {

// libsodium's signing key is the seed followed by the public key.
static_assert(crypto_sign_SECRETKEYBYTES == 64);

Ed25519SigningKey::Ed25519SigningKey(const Ed25519Secret& secret) {
  ensure_sodium();
  // Fills both members at once: the public key, and the 64-byte form that sign() hands to the
  // library.
  crypto_sign_seed_keypair(public_key_.data(), expanded_.data(), secret.data());
}

// sodium_memzero is used because a plain memset on a dying object may be optimised away.
Ed25519SigningKey::~Ed25519SigningKey() { sodium_memzero(expanded_.data(), expanded_.size()); }

Ed25519Signature Ed25519SigningKey::sign(std::span<const uint8_t> message) const {
  Ed25519Signature signature;
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(),
                       expanded_.data());
  return signature;
}

Ed25519Public ed25519_public_from_secret(const Ed25519Secret& secret) {
  return Ed25519SigningKey(secret).public_key();
}

Ed25519Signature ed25519_sign(const Ed25519Secret& secret, std::span<const uint8_t> message) {
  return Ed25519SigningKey(secret).sign(message);
}

bool ed25519_verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                    std::span<const uint8_t> signature) {
  // The library takes bare pointers and reads fixed lengths, so shorter spans would be read past
  // their end.
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) {
    return false;
  }
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

}  // namespace vorel::crypto
