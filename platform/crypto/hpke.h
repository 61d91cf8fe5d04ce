// Single-shot HPKE (RFC 9180) in Base mode for the one suite DHKEM(X25519, HKDF-SHA256),
// HKDF-SHA256, ChaCha20Poly1305: key derivation, encapsulation and the key schedule.
//
// The sender entry point takes the ephemeral key material explicitly so that the published test
// vectors can be replayed; callers that seal draw it from `fill_random`.
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/base/error.h"
#include "platform/crypto/chacha20poly1305.h"
#include "platform/crypto/x25519.h"

namespace vorel::crypto::hpke {

inline constexpr uint16_t kKemId = 0x0020;   // DHKEM(X25519, HKDF-SHA256)
inline constexpr uint16_t kKdfId = 0x0001;   // HKDF-SHA256
inline constexpr uint16_t kAeadId = 0x0003;  // ChaCha20Poly1305
inline constexpr size_t kKeySize = 32;       // private, public and encapsulated keys

struct KeyPair {
  X25519Key private_key;
  X25519Key public_key;
};

// DeriveKeyPair of RFC 9180 section 7.1.3.
KeyPair derive_key_pair(std::span<const uint8_t> ikm);

// DeriveKeyPair over 32 bytes of the OS random source.
KeyPair generate_key_pair();

// The key schedule's output for one context.
struct Context {
  AeadKey key;
  AeadNonce base_nonce;
  std::array<uint8_t, 32> exporter_secret;
};

// Zeroes every secret of `context`, once its message is sealed or opened.
void wipe_context(Context& context);

struct SenderSetup {
  X25519Key encapped_key;  // the ephemeral public key
  Context context;
};

// Encap to `recipient_public` with the ephemeral key pair derived from `ephemeral_ikm`, then
// the Base-mode key schedule. Errors (kInvalidArgument): the DH result is all zeros.
[[nodiscard]] Result<SenderSetup> setup_base_sender(const X25519Key& recipient_public,
                                                    std::span<const uint8_t> info,
                                                    std::span<const uint8_t> ephemeral_ikm);

// Decap of `encapped_key` with `recipient_private`, then the key schedule. Errors as above.
[[nodiscard]] Result<Context> setup_base_receiver(const X25519Key& recipient_private,
                                                  const X25519Key& encapped_key,
                                                  std::span<const uint8_t> info);

// The AEAD nonce of message `sequence`: base_nonce XOR I2OSP(sequence, 12).
AeadNonce message_nonce(const Context& context, uint64_t sequence);

}  // namespace vorel::crypto::hpke
