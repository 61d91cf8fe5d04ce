// The published vectors of BLAKE3, Ed25519 (RFC 8032) and X25519 (RFC 7748).
#include <gtest/gtest.h>

#include "platform/crypto/blake3_hash.h"
#include "platform/crypto/ed25519.h"
#include "platform/crypto/hex.h"
#include "platform/crypto/x25519.h"
#include "tests/support/testdata.h"

namespace vorel::crypto {
namespace {

using testing::hex_bytes;

// A wrong length is recorded as a failure but does not stop the test. The copy is capped at the
// shorter of the two sizes, so short input leaves zeros at the end and long input is cut at N.
template <size_t N>
std::array<uint8_t, N> array_of(const std::string& hex) {
  auto bytes = hex_bytes(hex);
  std::array<uint8_t, N> out{};
  EXPECT_EQ(bytes.size(), N);
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

// The vector file gives only input lengths; the input is rebuilt by counting from 0 to 250 and
// starting again, so byte 250 is 250 and byte 251 is 0.
TEST(Blake3, OfficialVectors) {
  VOREL_LOAD_TESTDATA_OR_SKIP(doc, "blake3.json");
  for (const auto& c : doc["cases"]) {
    std::vector<uint8_t> input(c["input_len"].get<size_t>());
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i % 251);
    EXPECT_EQ(blake3_hex(input), c["hash"].get<std::string>()) << input.size();
  }
}

// The document tests expect kEmptyContentHash to be this same digest.
TEST(Blake3, EmptyInput) {
  EXPECT_EQ(blake3_hex({}), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(Ed25519, Rfc8032Vectors) {
  VOREL_LOAD_TESTDATA_OR_SKIP(doc, "ed25519_rfc8032.json");
  for (const auto& v : doc["vectors"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    const auto secret = array_of<32>(v["secret_key"]);
    const auto message = hex_bytes(v["message"]);
    // Verification uses the signature from the file, not the one computed below, so a matching
    // error in signing and verifying cannot hide.
    const auto expected_signature = hex_bytes(v["signature"]);
    EXPECT_EQ(to_hex(ed25519_public_from_secret(secret)), v["public_key"].get<std::string>());
    // Ed25519 signing is deterministic, which is why the exact signature bytes can be compared.
    const auto signature = ed25519_sign(secret, message);
    EXPECT_EQ(to_hex(signature), v["signature"].get<std::string>());
    EXPECT_TRUE(ed25519_verify(hex_bytes(v["public_key"]), message, expected_signature));
  }
}

TEST(Ed25519, VerifyRefusesMalformedInputsWithoutFailing) {
  Ed25519Secret secret{};
  secret[0] = 7;
  const auto public_key = ed25519_public_from_secret(secret);
  const std::vector<uint8_t> message{1, 2, 3};
  auto signature = ed25519_sign(secret, message);
  // Establishes that the triple is valid; the refusals that follow then come from the one thing
  // each of them changes.
  EXPECT_TRUE(ed25519_verify(public_key, message, signature));
  EXPECT_FALSE(ed25519_verify(std::span(public_key).first(31), message, signature));
  EXPECT_FALSE(ed25519_verify(public_key, message, std::span(signature).first(63)));
  // The flip comes after the truncation checks, which need a signature that is otherwise valid.
  // From here on this signature is spoiled, so the last check signs afresh.
  signature[10] ^= 1;
  EXPECT_FALSE(ed25519_verify(public_key, message, signature));
  // y = 2 has no x on the curve: not a point.
  std::array<uint8_t, 32> not_a_point{2};
  EXPECT_FALSE(ed25519_verify(not_a_point, message, ed25519_sign(secret, message)));
}

TEST(X25519, Rfc7748Vectors) {
  VOREL_LOAD_TESTDATA_OR_SKIP(doc, "x25519_rfc7748.json");
  const auto& dh = doc["diffie_hellman"];
  const auto alice = array_of<32>(dh["alice_private"]);
  const auto bob = array_of<32>(dh["bob_private"]);
  EXPECT_EQ(to_hex(x25519_public(alice)), dh["alice_public"].get<std::string>());
  EXPECT_EQ(to_hex(x25519_public(bob)), dh["bob_public"].get<std::string>());
  // Each side combines its own private key with the other's public key, and both must arrive at
  // the one shared secret.
  EXPECT_EQ(to_hex(*x25519(alice, x25519_public(bob))), dh["shared_secret"].get<std::string>());
  EXPECT_EQ(to_hex(*x25519(bob, x25519_public(alice))), dh["shared_secret"].get<std::string>());
  for (const auto& v : doc["x25519_function_vectors_section_5_2"]) {
    EXPECT_EQ(to_hex(*x25519(array_of<32>(v["scalar"]), array_of<32>(v["u_coordinate"]))),
              v["output"].get<std::string>());
  }
}

// Clamped scalars are multiples of the cofactor, so a small-order point gives the same output for
// each of them. The function reports this as an empty result instead of returning a predictable
// secret.
TEST(X25519, RefusesSmallOrderPoints) {
  std::array<uint8_t, 32> scalar{1};
  EXPECT_FALSE(x25519(scalar, std::array<uint8_t, 32>{}));
}

}  // namespace
}  // namespace vorel::crypto
