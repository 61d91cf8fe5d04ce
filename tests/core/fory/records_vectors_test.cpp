// The envelope and capability records against the shared cross-language vectors: encodings byte
// for byte, and decodings of records written by other implementations.
#include <gtest/gtest.h>

#include "core/src/fory/murmur3.h"
#include "core/src/hpke_envelope/hpke_envelope.h"
#include "core/src/namespace/namespace_capability.h"
#include "platform/crypto/hex.h"
#include "tests/support/testdata.h"

namespace vorel {
namespace {

using testing::hex_bytes;
using namespace_capability::CoreNamespaceCapability;

// Input shorter than a key leaves the remaining bytes zero, and longer input is cut at the key
// size, so the copy stays within both ranges.
namespace_capability::Key key_of(const std::string& hex) {
  auto bytes = hex_bytes(hex);
  namespace_capability::Key key{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), key.size()), key.begin());
  return key;
}

TEST(Murmur3, KnownHash) {
  const std::vector<uint8_t> input{1, 2, 3};
  // Only the first 64-bit half of the 128-bit result is compared.
  EXPECT_EQ(fory::murmur3_x64_128(input, 47)[0], 0x99ab82f458ebc450ull);
}

TEST(ForyRecords, TypeMetaMatchesTheVectors) {
  VOREL_LOAD_TESTDATA_OR_SKIP(doc, "fory_records.json");
  auto envelope = envelope::HpkeEnvelope::create(std::vector<uint8_t>(32), std::vector<uint8_t>(16));
  const std::string envelope_hex = crypto::to_hex(envelope->encode_fory());
  // Lengths here count hex digits, so 8 skips the first four encoded bytes. The comparison then
  // runs for the length of the vector's type description and stops before the field values, which
  // is why placeholder contents are enough for both records.
  EXPECT_EQ(envelope_hex.substr(8, doc["typedefs"]["Envelope"].get<std::string>().size()),
            doc["typedefs"]["Envelope"].get<std::string>());
  const std::string capability_hex = crypto::to_hex(CoreNamespaceCapability::read({}).encode_fory());
  EXPECT_EQ(capability_hex.substr(8, doc["typedefs"]["NamespaceCapability"].get<std::string>().size()),
            doc["typedefs"]["NamespaceCapability"].get<std::string>());
}

TEST(ForyRecords, EncodeVectors) {
  VOREL_LOAD_TESTDATA_OR_SKIP(doc, "fory_records.json");
  for (const auto& c : doc["encode"]) {
    // Adds the vector's name to any failure below, since all vectors share the same assertions.
    SCOPED_TRACE(c["name"].get<std::string>());
    const auto& in = c["input"];
    const auto expected = c["expected"].get<std::string>();
    if (c["record"] == "Envelope") {
      auto e = envelope::HpkeEnvelope::create(hex_bytes(in["encapped_key"]), hex_bytes(in["ciphertext"]));
      ASSERT_TRUE(e);
      EXPECT_EQ(crypto::to_hex(e->encode_fory()), expected);
      // Decodes the vector's bytes rather than the ones just produced, so the decoder is tested
      // even when the encoder is wrong.
      EXPECT_EQ(*envelope::decode_hpke_envelope(hex_bytes(expected)), *e);
    } else {
      const auto material = key_of(in["material"]);
      // Kind 1 selects a write capability; any other value in a vector builds a read capability.
      const auto capability = in["kind"] == 1 ? CoreNamespaceCapability::write(material)
                                              : CoreNamespaceCapability::read(material);
      EXPECT_EQ(crypto::to_hex(capability.encode_fory()), expected);
      EXPECT_EQ(*namespace_capability::decode_namespace_capability(hex_bytes(expected)), capability);
    }
  }
}

TEST(ForyRecords, DecodeVectors) {
  VOREL_LOAD_TESTDATA_OR_SKIP(doc, "fory_records.json");
  for (const auto& c : doc["decode"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const auto input = hex_bytes(c["input"]);
    const auto& expected = c["expected"];
    const bool is_envelope = c["record"] == "Envelope";
    // Stays empty when decoding succeeds, so a vector that expects success can be checked by
    // comparing with the empty string.
    std::string error;
    if (is_envelope) {
      auto e = envelope::decode_hpke_envelope(input);
      if (e) {
        EXPECT_EQ(crypto::to_hex(e->encapped_key()), expected["fields"]["encapped_key"].get<std::string>());
        EXPECT_EQ(crypto::to_hex(e->ciphertext()), expected["fields"]["ciphertext"].get<std::string>());
      } else {
        error = e.error().message();
      }
    } else {
      auto capability = namespace_capability::decode_namespace_capability(input);
      if (capability) {
        EXPECT_EQ(crypto::to_hex(capability->material()), expected["fields"]["material"].get<std::string>());
        EXPECT_EQ(int(capability->kind()), expected["fields"]["kind"].get<int>());
      } else {
        error = capability.error().message();
      }
    }
    // A vector states its outcome in one of three ways. With "spec_error" the whole message must
    // match; with "error" only the record's own prefix is compared, leaving the detail after it
    // free; with neither, decoding must succeed. "spec_error" is looked at first, so it wins if
    // both are present.
    if (expected.contains("spec_error")) {
      EXPECT_EQ(error, expected["spec_error"].get<std::string>());
    } else if (expected.contains("error")) {
      const std::string prefix = is_envelope ? "HPKE envelope Fory decode failed: "
                                             : "namespace capability Fory decode failed: ";
      EXPECT_TRUE(error.starts_with(prefix)) << error;
    } else {
      EXPECT_EQ(error, "");
    }
  }
}

TEST(ForyRecords, RejectsTruncationAtEveryLength) {
  auto e = envelope::HpkeEnvelope::create(std::vector<uint8_t>(32, 1), std::vector<uint8_t>(20, 2));
  const auto bytes = e->encode_fory();
  // Stops one short of the full size, so it covers each proper prefix, the empty one included. A
  // record cut at any point must fail rather than decode with shortened or missing fields.
  for (size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_FALSE(envelope::decode_hpke_envelope(std::span(bytes).first(n))) << n;
  }
}

}  // namespace
}  // namespace vorel
