// RFC 9180 A.2.1: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, ChaCha20Poly1305 in Base mode.
#include "platform/crypto/hpke.h"

#include <gtest/gtest.h>

#include "platform/crypto/hex.h"
#include "tests/support/testdata.h"

namespace vorel::crypto::hpke {
namespace {

using testing::hex_bytes;

// Copies exactly as many bytes as the key holds, so the hex string must decode to at least that
// length; bytes beyond it are ignored.
X25519Key key_of(const nlohmann::json& hex) {
  auto bytes = hex_bytes(hex);
  X25519Key key{};
  std::copy_n(bytes.begin(), key.size(), key.begin());
  return key;
}

// Each stage checks the values the next one builds on: key pairs, then the sender's key schedule,
// then the receiver's, then the messages. The first mismatch therefore points at the stage that
// broke.
TEST(Hpke, Rfc9180KeyScheduleAndMessages) {
  VOREL_LOAD_TESTDATA_OR_SKIP(v, "hpke_x25519_sha256_chacha20poly1305.json");
  const auto info = hex_bytes(v["info"]);

  const KeyPair ephemeral = derive_key_pair(hex_bytes(v["ikmE"]));
  EXPECT_EQ(to_hex(ephemeral.private_key), v["skEm"].get<std::string>());
  EXPECT_EQ(to_hex(ephemeral.public_key), v["pkEm"].get<std::string>());
  const KeyPair recipient = derive_key_pair(hex_bytes(v["ikmR"]));
  EXPECT_EQ(to_hex(recipient.private_key), v["skRm"].get<std::string>());
  EXPECT_EQ(to_hex(recipient.public_key), v["pkRm"].get<std::string>());

  // Passing ikmE fixes the ephemeral key, which makes the encapsulated key and the whole schedule
  // reproducible and comparable with the vector.
  auto sender = setup_base_sender(recipient.public_key, info, hex_bytes(v["ikmE"]));
  ASSERT_TRUE(sender);
  EXPECT_EQ(to_hex(sender->encapped_key), v["enc"].get<std::string>());
  EXPECT_EQ(to_hex(sender->context.key), v["key"].get<std::string>());
  EXPECT_EQ(to_hex(sender->context.base_nonce), v["base_nonce"].get<std::string>());
  EXPECT_EQ(to_hex(sender->context.exporter_secret), v["exporter_secret"].get<std::string>());

  // The receiver starts from its own private key and the vector's enc, so equal keys and nonces
  // show that both sides reach the same schedule independently.
  auto receiver = setup_base_receiver(recipient.private_key, key_of(v["enc"]), info);
  ASSERT_TRUE(receiver);
  EXPECT_EQ(receiver->key, sender->context.key);
  EXPECT_EQ(receiver->base_nonce, sender->context.base_nonce);

  for (const auto& e : v["encryptions"]) {
    // The sequence number is read from the vector, so the listed messages need not be consecutive.
    const AeadNonce nonce = message_nonce(sender->context, e["sequence_number"].get<uint64_t>());
    EXPECT_EQ(to_hex(nonce), e["nonce"].get<std::string>());
    const auto ct = aead_seal(sender->context.key, nonce, hex_bytes(e["aad"]), hex_bytes(e["pt"]));
    EXPECT_EQ(to_hex(ct), e["ct"].get<std::string>());
    EXPECT_EQ(*aead_open(receiver->key, nonce, hex_bytes(e["aad"]), ct), hex_bytes(e["pt"]));
  }
}

// A small-order public key yields the same shared secret whatever the ephemeral key is, so setup
// has to return no context.
TEST(Hpke, SenderRefusesASmallOrderRecipientKey) {
  const std::array<uint8_t, 32> ikm{};
  EXPECT_FALSE(setup_base_sender(X25519Key{}, {}, ikm));
}

}  // namespace
}  // namespace vorel::crypto::hpke
