// A fixed Ed25519 key pair for the relay tests, made from one seed byte.
#pragma once

#include <cstdint>

#include "platform/crypto/ed25519.h"
#include "platform/relay/frame.h"

namespace vorel::relay {

struct Key {
  crypto::Ed25519Secret secret;
  PeerId id;
};

inline Key key(uint8_t seed) {
  Key k;
  k.secret.fill(seed);
  k.id = crypto::ed25519_public_from_secret(k.secret);
  return k;
}

}  // namespace vorel::relay
