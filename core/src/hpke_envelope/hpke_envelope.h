// HPKE envelopes: a message sealed to one recipient's X25519 public key with single-shot HPKE
// (RFC 9180 Base mode, DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, ChaCha20Poly1305), and its
// published cross-language record form "vorel.hpke.Envelope" (fields v, alg, encapped_key,
// ciphertext with ids 1 to 4).
//
// Envelopes are immutable values; all functions are pure and may run on any thread. Errors are
// kInvalidArgument with the messages listed per function.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace vorel::envelope {

inline constexpr std::string_view kSuiteName = "HPKE-Base-X25519-HKDF-SHA256-ChaCha20Poly1305";
inline constexpr std::string_view kInfo = "vorel.hpke.base-x25519-hkdf-sha256-chacha20poly1305/v1";
inline constexpr size_t kKeySize = 32;
inline constexpr size_t kTagSize = 16;

using Key = std::array<uint8_t, kKeySize>;
using Bytes = std::vector<uint8_t>;

class HpkeEnvelope {
 public:
  // Errors: "HPKE encapped key must be 32 bytes", then
  // "HPKE ciphertext must include a 16-byte authentication tag".
  [[nodiscard]] static Result<HpkeEnvelope> create(Bytes encapped_key, Bytes ciphertext);

  const Bytes& encapped_key() const { return encapped_key_; }
  const Bytes& ciphertext() const { return ciphertext_; }

  Bytes encode_fory() const;
  [[nodiscard]] static Result<HpkeEnvelope> decode_fory(std::span<const uint8_t> data);

  bool operator==(const HpkeEnvelope&) const = default;

 private:
  HpkeEnvelope(Bytes encapped_key, Bytes ciphertext)
      : encapped_key_(std::move(encapped_key)), ciphertext_(std::move(ciphertext)) {}
  Bytes encapped_key_;  // 32 bytes
  Bytes ciphertext_;    // at least the 16-byte tag
};

struct KeyPair {
  Key private_key;
  Key public_key;
};

KeyPair hpke_generate_keypair();

// Errors: "invalid HPKE private key: {detail}".
[[nodiscard]] Result<Key> hpke_public_key_from_private(std::span<const uint8_t> private_key);

// Errors: "invalid HPKE public key: {detail}", "HPKE sender setup failed: {detail}".
[[nodiscard]] Result<HpkeEnvelope> hpke_seal(std::span<const uint8_t> recipient_public_key,
                                             std::span<const uint8_t> associated_data,
                                             std::span<const uint8_t> plaintext);

// As `hpke_seal`, with the ephemeral key derived from `ephemeral_ikm` instead of fresh
// randomness: only for replaying known-answer tests.
[[nodiscard]] Result<HpkeEnvelope> hpke_seal_with_ephemeral_ikm_for_test(
    std::span<const uint8_t> recipient_public_key, std::span<const uint8_t> associated_data,
    std::span<const uint8_t> plaintext, std::span<const uint8_t> ephemeral_ikm);

// Errors: "invalid HPKE private key: {detail}", "invalid HPKE encapped key: {detail}",
// "HPKE receiver setup failed: {detail}", "HPKE open failed: {detail}".
[[nodiscard]] Result<Bytes> hpke_open(std::span<const uint8_t> recipient_private_key,
                                      std::span<const uint8_t> associated_data,
                                      const HpkeEnvelope& envelope);

Bytes encode_hpke_envelope(const HpkeEnvelope& envelope);

// Errors, in order: "HPKE envelope Fory decode failed: {error}", "HPKE envelope version must
// be 1, got {v}", "HPKE envelope alg must be HPKE-Base-X25519-HKDF-SHA256-ChaCha20Poly1305, got
// {alg}", then the `create` errors.
[[nodiscard]] Result<HpkeEnvelope> decode_hpke_envelope(std::span<const uint8_t> data);

}  // namespace vorel::envelope
