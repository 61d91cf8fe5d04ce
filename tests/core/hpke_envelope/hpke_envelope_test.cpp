/*
 * Checks sealing and opening of HPKE envelopes, the errors for malformed keys and shapes, and how
 * a namespace id follows from its secret. An envelope carries the encapsulated key and the
 * ciphertext with its tag, and opening it takes the recipient's private key and the same
 * associated data. One test fixes the ephemeral key so that the encapsulated key can be compared
 * with a stored value.
 */
#include "core/src/hpke_envelope/hpke_envelope.h"

#include <gtest/gtest.h>

#include "core/src/namespace/namespace_capability.h"
#include "platform/crypto/hex.h"
#include "tests/support/testdata.h"

namespace vorel::envelope {
namespace {

using testing::hex_bytes;

// Views the characters as bytes without copying them, so the string behind `s` must outlive the
// span. The literals passed here have static storage.
std::span<const uint8_t> text(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(HpkeEnvelope, SealOpenRoundTripAndTamperDetection) {
  const KeyPair recipient = hpke_generate_keypair();
  EXPECT_EQ(*hpke_public_key_from_private(recipient.private_key), recipient.public_key);
  auto sealed = hpke_seal(recipient.public_key, text("ad"), text("hello"));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->ciphertext().size(), 5 + kTagSize);
  EXPECT_EQ(*hpke_open(recipient.private_key, text("ad"), *sealed), hex_bytes("68656c6c6f"));

  EXPECT_EQ(hpke_open(recipient.private_key, text("other"), *sealed).error().message(),
            "HPKE open failed: open error: authentication failed");
  Bytes flipped = sealed->ciphertext();
  flipped[0] ^= 1;
  // The altered bytes still have a valid shape, so `create` accepts them and the change only shows
  // when the envelope is opened.
  auto tampered = HpkeEnvelope::create(sealed->encapped_key(), flipped);
  EXPECT_TRUE(hpke_open(recipient.private_key, text("ad"), *tampered).error().message().starts_with(
      "HPKE open failed: "));

  // Sealing makes a new ephemeral key each time, so the same inputs give another encapsulated key.
  auto again = hpke_seal(recipient.public_key, text("ad"), text("hello"));
  EXPECT_NE(again->encapped_key(), sealed->encapped_key());
  auto empty = hpke_seal(recipient.public_key, {}, {});
  EXPECT_EQ(empty->ciphertext().size(), kTagSize);
  EXPECT_EQ(*hpke_open(recipient.private_key, {}, *empty), Bytes{});
}

TEST(HpkeEnvelope, KeyAndShapeErrors) {
  const Bytes short_key(31, 1);
  EXPECT_EQ(hpke_seal(short_key, {}, {}).error().message(),
            "invalid HPKE public key: input length error: expected 32 bytes, got 31");
  EXPECT_EQ(hpke_public_key_from_private(short_key).error().message(),
            "invalid HPKE private key: input length error: expected 32 bytes, got 31");
  // Thirty-two bytes pass the length check, so this error comes from a later step and has another
  // prefix.
  EXPECT_TRUE(hpke_seal(Bytes(32, 0), {}, {}).error().message().starts_with(
      "HPKE sender setup failed: "));
  EXPECT_EQ(HpkeEnvelope::create(short_key, Bytes(16)).error().message(),
            "HPKE encapped key must be 32 bytes");
  // One byte short of a bare tag, which is what an empty plaintext seals to.
  EXPECT_EQ(HpkeEnvelope::create(Bytes(32), Bytes(15)).error().message(),
            "HPKE ciphertext must include a 16-byte authentication tag");
}

// The published suite vector, replayed through the envelope with our `info`: the sender's key
// schedule must match the one the receiver derives, and the ephemeral key is the vector's.
TEST(HpkeEnvelope, SealWithKnownEphemeralKey) {
  VOREL_LOAD_TESTDATA_OR_SKIP(v, "hpke_x25519_sha256_chacha20poly1305.json");
  auto sealed = hpke_seal_with_ephemeral_ikm_for_test(hex_bytes(v["pkRm"]), text("aad"),
                                                      text("pt"), hex_bytes(v["ikmE"]));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(crypto::to_hex(sealed->encapped_key()), v["enc"].get<std::string>());
  EXPECT_EQ(*hpke_open(hex_bytes(v["skRm"]), text("aad"), *sealed), Bytes({'p', 't'}));
}

TEST(NamespaceCapability, IdsAndKinds) {
  using namespace_capability::CoreNamespaceCapability;
  namespace_capability::Key secret{};
  secret[0] = 9;
  const auto id = *namespace_capability::namespace_secret_id(secret);
  // Both kinds must name the same namespace: the write capability gets the id from the secret, the
  // read capability is handed it.
  EXPECT_EQ(CoreNamespaceCapability::write(secret).namespace_id(), id);
  EXPECT_EQ(CoreNamespaceCapability::read(id).namespace_id(), id);
  EXPECT_EQ(namespace_capability::namespace_secret_id({}).error().message(),
            "namespace secret must be 32 bytes");
}

}  // namespace
}  // namespace vorel::envelope
