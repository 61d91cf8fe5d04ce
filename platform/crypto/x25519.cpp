/*
 * Runs libsodium's scalar multiplication on fixed 32-byte arrays, after making sure the library is
 * initialised.
 */
#include "platform/crypto/x25519.h"

#include <sodium.h>

#include "platform/crypto/sodium_init.h"

namespace vorel::crypto {

X25519Key x25519_public(const X25519Key& private_key) {
  ensure_sodium();
  X25519Key public_key;
  crypto_scalarmult_base(public_key.data(), private_key.data());
  return public_key;
}

std::optional<X25519Key> x25519(const X25519Key& scalar, const X25519Key& u_coordinate) {
  ensure_sodium();
  X25519Key shared;
  // A non-zero return is how libsodium reports the all-zero result; the shared value is then
  // dropped.
  if (crypto_scalarmult(shared.data(), scalar.data(), u_coordinate.data()) != 0) {
    return std::nullopt;
  }
  return shared;
}

}  // namespace vorel::crypto
