/*
 * Derives matching encryption contexts for a sender and a receiver. Each setup function runs a
 * Diffie-Hellman exchange, kem_shared_secret turns its result into a shared secret, and
 * key_schedule expands that into key, base nonce and exporter secret. Every derivation goes
 * through labeled_extract and labeled_expand, whose byte layout must match the peer's exactly.
 * Intermediate secrets are zeroed once used; the returned context is the caller's to wipe.
 */
#include "platform/crypto/hpke.h"

#include <sodium.h>

#include <string_view>
#include <vector>

#include "platform/crypto/hkdf.h"
#include "platform/crypto/random.h"

namespace vorel::crypto::hpke {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t kModeBase = 0x00;

void append(Bytes& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
// Big-endian, as the labels require: 0x0020 becomes 00 20.
void append_u16(Bytes& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

// The suite ids that domain-separate the KEM's derivations from the key schedule's.
Bytes kem_suite_id() {
  Bytes id;
  append(id, "KEM");
  append_u16(id, kKemId);
  return id;
}
// Ten bytes: "HPKE", then 00 20 00 01 00 03.
Bytes hpke_suite_id() {
  Bytes id;
  append(id, "HPKE");
  append_u16(id, kKemId);
  append_u16(id, kKdfId);
  append_u16(id, kAeadId);
  return id;
}

// Prefixes the input with version, suite and label, so equal input under different labels gives
// unrelated keys. The joined copy may hold a secret and is wiped.
Sha256Prk labeled_extract(const Bytes& suite_id, std::span<const uint8_t> salt,
                          std::string_view label, std::span<const uint8_t> ikm) {
  Bytes labeled;
  append(labeled, "HPKE-v1");
  append(labeled, suite_id);
  append(labeled, label);
  append(labeled, ikm);
  Sha256Prk prk = hkdf_sha256_extract(salt, labeled);
  sodium_memzero(labeled.data(), labeled.size());
  return prk;
}

// The output length leads the hashed info, so N = 12 starts with 00 0C and is not a prefix of a
// 32-byte output under the same label.
template <size_t N>
std::array<uint8_t, N> labeled_expand(const Bytes& suite_id, const Sha256Prk& prk,
                                      std::string_view label, std::span<const uint8_t> info) {
  Bytes labeled;
  append_u16(labeled, uint16_t(N));
  append(labeled, "HPKE-v1");
  append(labeled, suite_id);
  append(labeled, label);
  append(labeled, info);
  Bytes okm = hkdf_sha256_expand(prk, labeled, N);
  std::array<uint8_t, N> out;
  std::copy(okm.begin(), okm.end(), out.begin());
  sodium_memzero(okm.data(), okm.size());
  return out;
}

// ExtractAndExpand of DHKEM: the KEM shared secret from the DH result and the KEM context.
Result<X25519Key> kem_shared_secret(const X25519Key& private_key, const X25519Key& peer_public,
                                    const X25519Key& encapped_key, const X25519Key& recipient_public) {
  auto dh = x25519(private_key, peer_public);
  if (!dh) return fail(Error::invalid_argument("DH output is all zeros (small-order public key)"));
  const Bytes suite = kem_suite_id();
  Bytes kem_context;
  // Both sides must append these in the same order, or their secrets differ.
  append(kem_context, encapped_key);
  append(kem_context, recipient_public);
  Sha256Prk eae_prk = labeled_extract(suite, {}, "eae_prk", *dh);
  sodium_memzero(dh->data(), dh->size());
  X25519Key shared_secret = labeled_expand<32>(suite, eae_prk, "shared_secret", kem_context);
  sodium_memzero(eae_prk.data(), eae_prk.size());
  return shared_secret;
}

Context key_schedule(const X25519Key& shared_secret, std::span<const uint8_t> info) {
  const Bytes suite = hpke_suite_id();
  const Sha256Prk psk_id_hash = labeled_extract(suite, {}, "psk_id_hash", {});
  const Sha256Prk info_hash = labeled_extract(suite, {}, "info_hash", info);
  // Braces make a vector holding one byte, the mode; parentheses would make it the length. With
  // the two hashes the context is 65 bytes.
  Bytes context{kModeBase};
  append(context, psk_id_hash);
  append(context, info_hash);
  // The shared secret goes in as the salt; the input is empty because Base mode has no pre-shared
  // key.
  Sha256Prk secret = labeled_extract(suite, shared_secret, "secret", {});
  Context result{labeled_expand<32>(suite, secret, "key", context),
                 labeled_expand<12>(suite, secret, "base_nonce", context),
                 labeled_expand<32>(suite, secret, "exp", context)};
  sodium_memzero(secret.data(), secret.size());
  return result;
}

}  // namespace

// Deterministic: the same `ikm` always yields the same pair, so it must be as secret as the
// private key.
KeyPair derive_key_pair(std::span<const uint8_t> ikm) {
  const Bytes suite = kem_suite_id();
  Sha256Prk dkp_prk = labeled_extract(suite, {}, "dkp_prk", ikm);
  KeyPair pair;
  pair.private_key = labeled_expand<32>(suite, dkp_prk, "sk", {});
  sodium_memzero(dkp_prk.data(), dkp_prk.size());
  pair.public_key = x25519_public(pair.private_key);
  return pair;
}

KeyPair generate_key_pair() {
  std::array<uint8_t, 32> ikm;
  fill_random(ikm);
  KeyPair pair = derive_key_pair(ikm);
  sodium_memzero(ikm.data(), ikm.size());
  return pair;
}

Result<SenderSetup> setup_base_sender(const X25519Key& recipient_public,
                                      std::span<const uint8_t> info,
                                      std::span<const uint8_t> ephemeral_ikm) {
  KeyPair ephemeral = derive_key_pair(ephemeral_ikm);
  auto shared = kem_shared_secret(ephemeral.private_key, recipient_public, ephemeral.public_key,
                                  recipient_public);
  // Wiped before the error check so that the failure path clears it too.
  sodium_memzero(ephemeral.private_key.data(), ephemeral.private_key.size());
  if (!shared) return fail(shared.error());
  SenderSetup setup{ephemeral.public_key, key_schedule(*shared, info)};
  sodium_memzero(shared->data(), shared->size());
  return setup;
}

Result<Context> setup_base_receiver(const X25519Key& recipient_private,
                                    const X25519Key& encapped_key, std::span<const uint8_t> info) {
  // Mirrors the sender: its ephemeral private key with our public key gives the same DH result as
  // our private key with its ephemeral public key. Our public key is recomputed for the KEM
  // context.
  auto shared = kem_shared_secret(recipient_private, encapped_key, encapped_key,
                                  x25519_public(recipient_private));
  if (!shared) return fail(shared.error());
  Context context = key_schedule(*shared, info);
  sodium_memzero(shared->data(), shared->size());
  return context;
}

void wipe_context(Context& context) {
  sodium_memzero(context.key.data(), context.key.size());
  sodium_memzero(context.base_nonce.data(), context.base_nonce.size());
  sodium_memzero(context.exporter_secret.data(), context.exporter_secret.size());
}

// XORs the sequence, big-endian, into the last eight bytes; the first four never change. Sequence
// 0 gives base_nonce itself, and 258 (0x0102) XORs 01 into byte 10 and 02 into byte 11. Distinct
// sequences thus give distinct nonces.
AeadNonce message_nonce(const Context& context, uint64_t sequence) {
  AeadNonce nonce = context.base_nonce;
  for (size_t i = 0; i < 8; ++i) nonce[nonce.size() - 1 - i] ^= uint8_t(sequence >> (8 * i));
  return nonce;
}

}  // namespace vorel::crypto::hpke
