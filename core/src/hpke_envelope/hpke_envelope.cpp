/*
 * Encrypts a message to a recipient's public key with HPKE and carries the result as a record of
 * version, algorithm name, encapsulated key and ciphertext. Both sealing entry points share one
 * helper and differ only in where the ephemeral key material comes from. Opening derives the same
 * context from the private key and the encapsulated key, then authenticates and decrypts.
 * Envelopes from sealing and from decoding both pass through HpkeEnvelope::create, so its size
 * rules hold for either source.
 */
#include "core/src/hpke_envelope/hpke_envelope.h"

#include <algorithm>

#include "core/src/fory/record.h"
#include "platform/crypto/chacha20poly1305.h"
#include "platform/crypto/hpke.h"
#include "platform/crypto/random.h"
#include "platform/crypto/wipe.h"

namespace vorel::envelope {
namespace {

// These ids go into the type definition and also look up the decoded fields, so changing one
// changes the encoded bytes.
constexpr uint32_t kFieldVersion = 1, kFieldAlg = 2, kFieldEncappedKey = 3, kFieldCiphertext = 4;

// Registered once per process; the schema is immutable afterwards.
const fory::RecordSchema& record_schema() {
  // C++ makes concurrent first calls wait for a single construction. The names, ids, types and
  // order given here all enter the hashed type definition, and the encoder must write its values
  // in this order.
  static const fory::RecordSchema schema("vorel.hpke", "Envelope",
                                         {{kFieldVersion, fory::kVarint32},
                                          {kFieldAlg, fory::kString},
                                          {kFieldEncappedKey, fory::kBinary},
                                          {kFieldCiphertext, fory::kBinary}});
  return schema;
}

// Sender and receiver must pass the same info, because HPKE mixes it into the derived key and
// nonce; with different bytes, opening fails.
std::span<const uint8_t> info_bytes() {
  return {reinterpret_cast<const uint8_t*>(kInfo.data()), kInfo.size()};
}

Error invalid(std::string message) { return Error::invalid_argument(std::move(message)); }

// A 32-byte key from caller bytes; `what` names the key in the error.
Result<Key> key_of(std::span<const uint8_t> bytes, std::string_view what) {
  // The size is checked first because the copy below goes into a fixed 32-byte array and has no
  // bound of its own.
  if (bytes.size() != kKeySize) {
    return fail(invalid("invalid HPKE " + std::string(what) +
                        ": input length error: expected 32 bytes, got " +
                        std::to_string(bytes.size())));
  }
  Key key;
  std::ranges::copy(bytes, key.begin());
  return key;
}

// The same key material with the same recipient leads to the same key and nonce, so outside tests
// it must be fresh for each message.
Result<HpkeEnvelope> seal(std::span<const uint8_t> recipient_public_key,
                          std::span<const uint8_t> associated_data,
                          std::span<const uint8_t> plaintext,
                          std::span<const uint8_t> ephemeral_ikm) {
  auto recipient = key_of(recipient_public_key, "public key");
  if (!recipient) return fail(recipient.error());
  auto sender = crypto::hpke::setup_base_sender(*recipient, info_bytes(), ephemeral_ikm);
  if (!sender) return fail(invalid("HPKE sender setup failed: " + sender.error().message()));
  // One message per context: sequence number 0, so the nonce is the base nonce.
  Bytes ciphertext = crypto::aead_seal(sender->context.key, sender->context.base_nonce,
                                       associated_data, plaintext);
  // Wiped right after its last use; the ciphertext and the encapsulated key are not secret and are
  // still needed below.
  crypto::hpke::wipe_context(sender->context);
  return HpkeEnvelope::create(Bytes(sender->encapped_key.begin(), sender->encapped_key.end()),
                              std::move(ciphertext));
}

template <typename T>
const T* field(const std::map<uint32_t, fory::FieldValue>& fields, uint32_t id) {
  auto it = fields.find(id);
  return it == fields.end() ? nullptr : std::get_if<T>(&it->second);
}

}  // namespace

Result<HpkeEnvelope> HpkeEnvelope::create(Bytes encapped_key, Bytes ciphertext) {
  if (encapped_key.size() != kKeySize) return fail(invalid("HPKE encapped key must be 32 bytes"));
  // A ciphertext of exactly 16 bytes is accepted: it is the tag of an empty plaintext.
  if (ciphertext.size() < kTagSize) {
    return fail(invalid("HPKE ciphertext must include a 16-byte authentication tag"));
  }
  return HpkeEnvelope(std::move(encapped_key), std::move(ciphertext));
}

Bytes HpkeEnvelope::encode_fory() const { return encode_hpke_envelope(*this); }

Result<HpkeEnvelope> HpkeEnvelope::decode_fory(std::span<const uint8_t> data) {
  return decode_hpke_envelope(data);
}

KeyPair hpke_generate_keypair() {
  const crypto::hpke::KeyPair pair = crypto::hpke::generate_key_pair();
  return {pair.private_key, pair.public_key};
}

Result<Key> hpke_public_key_from_private(std::span<const uint8_t> private_key) {
  auto key = key_of(private_key, "private key");
  if (!key) return fail(key.error());
  Key public_key = crypto::x25519_public(*key);
  // Clears the local copy only; the caller's private key bytes are left as they are.
  crypto::wipe(*key);
  return public_key;
}

Result<HpkeEnvelope> hpke_seal(std::span<const uint8_t> recipient_public_key,
                               std::span<const uint8_t> associated_data,
                               std::span<const uint8_t> plaintext) {
  std::array<uint8_t, 32> ikm;
  crypto::fill_random(ikm);
  // The result is held in a variable so that the key material is wiped before returning, whether
  // sealing succeeded or failed.
  auto envelope = seal(recipient_public_key, associated_data, plaintext, ikm);
  crypto::wipe(ikm);
  return envelope;
}

Result<HpkeEnvelope> hpke_seal_with_ephemeral_ikm_for_test(
    std::span<const uint8_t> recipient_public_key, std::span<const uint8_t> associated_data,
    std::span<const uint8_t> plaintext, std::span<const uint8_t> ephemeral_ikm) {
  return seal(recipient_public_key, associated_data, plaintext, ephemeral_ikm);
}

// The associated data is not stored in the envelope, so the caller must supply the same bytes that
// were used for sealing.
Result<Bytes> hpke_open(std::span<const uint8_t> recipient_private_key,
                        std::span<const uint8_t> associated_data, const HpkeEnvelope& envelope) {
  auto private_key = key_of(recipient_private_key, "private key");
  if (!private_key) return fail(private_key.error());
  auto encapped = key_of(envelope.encapped_key(), "encapped key");
  if (!encapped) return fail(encapped.error());
  auto context = crypto::hpke::setup_base_receiver(*private_key, *encapped, info_bytes());
  // Wiped before the setup result is tested, so the failure return below is covered too.
  crypto::wipe(*private_key);
  if (!context) return fail(invalid("HPKE receiver setup failed: " + context.error().message()));
  auto plaintext = crypto::aead_open(context->key, context->base_nonce, associated_data,
                                     envelope.ciphertext());
  // The context is likewise wiped before looking at the outcome of decryption.
  crypto::hpke::wipe_context(*context);
  // A wrong key, different associated data and an altered ciphertext all end in this one message,
  // as the cipher cannot tell them apart.
  if (!plaintext) return fail(invalid("HPKE open failed: open error: authentication failed"));
  return std::move(*plaintext);
}

Bytes encode_hpke_envelope(const HpkeEnvelope& envelope) {
  Bytes out = fory::begin_record(record_schema());
  // Values carry no ids of their own, so these four writes must follow the schema's order and
  // types. Version 1 is written in zigzag form as the byte 2, and the 32-byte key gets the length
  // byte 0x20.
  fory::write_varint32(out, 1);
  fory::write_string(out, kSuiteName);
  fory::write_binary(out, envelope.encapped_key());
  fory::write_binary(out, envelope.ciphertext());
  return out;
}

Result<HpkeEnvelope> decode_hpke_envelope(std::span<const uint8_t> data) {
  auto fields = fory::read_record(data, record_schema());
  if (!fields) return fail(invalid("HPKE envelope Fory decode failed: " + fields.error().message()));
  // Fields the sender left out take the record defaults: 0, "" and empty bytes.
  static const Bytes kEmpty;
  const int32_t* v = field<int32_t>(*fields, kFieldVersion);
  const std::string* alg = field<std::string>(*fields, kFieldAlg);
  const Bytes* encapped_key = field<Bytes>(*fields, kFieldEncappedKey);
  const Bytes* ciphertext = field<Bytes>(*fields, kFieldCiphertext);
  const int32_t version = v ? *v : 0;
  // An absent version counts as 0 and is refused here. The version is tested before the algorithm,
  // so an envelope with both wrong reports the version.
  if (version != 1) {
    return fail(invalid("HPKE envelope version must be 1, got " + std::to_string(version)));
  }
  const std::string algorithm = alg ? *alg : "";
  if (algorithm != kSuiteName) {
    return fail(invalid("HPKE envelope alg must be " + std::string(kSuiteName) + ", got " + algorithm));
  }
  // A missing key or ciphertext arrives as empty bytes and fails the size checks in create, so it
  // needs no separate test.
  return HpkeEnvelope::create(encapped_key ? *encapped_key : kEmpty, ciphertext ? *ciphertext : kEmpty);
}

}  // namespace vorel::envelope
