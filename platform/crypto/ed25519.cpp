#include "platform/crypto/ed25519.h"

#include <sodium.h>

#include "platform/crypto/sodium_init.h"

namespace vorel::crypto {
namespace {

// libsodium's signing key is the seed followed by the public key; it is wiped on destruction.
struct ExpandedKey {
  explicit ExpandedKey(const Ed25519Secret& secret) {
    ensure_sodium();
    crypto_sign_seed_keypair(public_key.data(), bytes, secret.data());
  }
  ~ExpandedKey() { sodium_memzero(bytes, sizeof bytes); }
  ExpandedKey(const ExpandedKey&) = delete;
  ExpandedKey& operator=(const ExpandedKey&) = delete;

  unsigned char bytes[crypto_sign_SECRETKEYBYTES];
  Ed25519Public public_key;
};

}  // namespace

Ed25519Public ed25519_public_from_secret(const Ed25519Secret& secret) {
  return ExpandedKey(secret).public_key;
}

Ed25519Signature ed25519_sign(const Ed25519Secret& secret, std::span<const uint8_t> message) {
  ExpandedKey key(secret);
  Ed25519Signature signature;
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), key.bytes);
  return signature;
}

bool ed25519_verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                    std::span<const uint8_t> signature) {
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) {
    return false;
  }
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

}  // namespace vorel::crypto
