/*
 * Pins down the exact bytes that get signed for a credential. The first tests cover
 * canonical_json, which turns a string map into one fixed text. The later ones feed whole
 * credentials to canonical_signing_bytes_from_json and compare its output as hex, where the
 * attributes appear in that same canonical form. Layouts and error texts are compared literally,
 * so a change in field order, integer width or wording shows up here.
 */
#include <gtest/gtest.h>

#include "core/src/signing/canonical_json.h"
#include "core/src/signing/credential.h"
#include "platform/crypto/hex.h"

namespace vorel::signing {
namespace {

std::string text_of(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Keys are ordered by raw byte value: "B" (0x42) comes before "a" (0x61), a prefix before its
// extension, and é (0xC3 0xA9) last. When a key is repeated, the later value wins.
TEST(CanonicalJson, SortsKeysByBytesAndEscapes) {
  EXPECT_EQ(text_of(canonical_json(*string_map_from_json(R"({"b":"2","a":"1"})"))),
            R"({"a":"1","b":"2"})");
  EXPECT_EQ(text_of(canonical_json(*string_map_from_json("{ }"))), "{}");
  EXPECT_EQ(text_of(canonical_json({{"a", ""}, {"B", ""}, {"aa", ""}, {"\xC3\xA9", ""}})),
            "{\"B\":\"\",\"a\":\"\",\"aa\":\"\",\"\xC3\xA9\":\"\"}");
  EXPECT_EQ(text_of(canonical_json({{"k", "\n\t\x01 a/b \xC3\xA9"}})),
            "{\"k\":\"\\n\\t\\u0001 a/b \xC3\xA9\"}");
  EXPECT_EQ(text_of(canonical_json(*string_map_from_json(R"({"a":"1","a":"2"})"))),
            R"({"a":"2"})");
}

TEST(CanonicalJson, RefusesNonStringValues) {
  EXPECT_FALSE(string_map_from_json(R"({"a":1})"));
  EXPECT_FALSE(string_map_from_json(R"(["a"])"));
}

// 64 hex digits decode to 32 bytes of 0xaa, so the same string serves as JSON input and as
// expected hex output.
const std::string kKey(64, 'a');

TEST(SigningBytes, ProducerAndConsumerLayouts) {
  auto producer = canonical_signing_bytes_from_json(
      R"({"kind":"producer","endpoint_id":"abc","root_pubkey":")" + kKey +
      R"(","expires_at":1,"attributes":{}})");
  ASSERT_TRUE(producer) << producer.error().message();
  // Producer order: endpoint_id as plain text (616263 is "abc"), the decoded key, expires_at in
  // eight bytes, then the attributes ("{}" is 7b7d).
  EXPECT_EQ(crypto::to_hex(*producer),
            "616263" + kKey + "0000000000000001" "7b7d");
  auto consumer = canonical_signing_bytes_from_json(
      R"({"attributes":{},"kind":"consumer","credential_type":"ott","root_pubkey":")" + kKey +
      R"(","expires_at":1})");
  ASSERT_TRUE(consumer) << consumer.error().message();
  // A consumer starts with two bytes chosen by credential_type and ends with a nonce marker, 00
  // when there is none.
  EXPECT_EQ(crypto::to_hex(*consumer), "0100" + kKey + "0000000000000001" "7b7d" "00");
  auto with_both = canonical_signing_bytes_from_json(
      R"({"kind":"consumer","credential_type":"policy","root_pubkey":")" + kKey +
      R"(","expires_at":258,"attributes":{"r":"x"},"endpoint_id":"","nonce":")" +
      std::string(64, 'B') + R"("})");
  ASSERT_TRUE(with_both) << with_both.error().message();
  // 258 is 0x0102, which shows that expires_at is big-endian. Marker 01 precedes the 32 nonce
  // bytes, and the empty endpoint_id adds nothing.
  EXPECT_EQ(crypto::to_hex(*with_both), "0001" + kKey + "0000000000000102" +
                                            crypto::to_hex(canonical_json({{"r", "x"}})) + "01" +
                                            std::string(64, 'b'));
}

TEST(SigningBytes, ErrorsInTheirOrder) {
  const auto consumer = [](const std::string& type, const std::string& key,
                           const std::string& nonce) {
    return R"({"kind":"consumer","credential_type":")" + type + R"(","root_pubkey":")" + key +
           R"(","expires_at":1,"attributes":{},"nonce":")" + nonce + R"("})";
  };
  const std::string nonce(64, '0');
  // The "admin" row also has a bad nonce, yet the type is reported, so credential_type is checked
  // before the nonce. Odd length is reported before size: 63 digits fail as hex, whereas 62 decode
  // to 31 bytes and fail the size check.
  const std::pair<std::string, std::string> cases[] = {
      {consumer("ott", std::string(63, 'a'), nonce), "invalid hex in root_pubkey: Odd number of digits"},
      {consumer("ott", std::string(62, 'a'), nonce), "root_pubkey must be 32 bytes, got 31"},
      {consumer("ott", "abg" + std::string(61, 'a'), nonce),
       "invalid hex in root_pubkey: Invalid character 'g' at position 2"},
      {consumer("Policy", kKey, nonce), "unknown credential_type: Policy"},
      {consumer("admin", kKey, "zz"), "unknown credential_type: admin"},
      {consumer("ott", kKey, "0"), "invalid hex in nonce: Odd number of digits"},
      {consumer("ott", kKey, "00"), "nonce must be 32 bytes, got 1"},
  };
  for (const auto& [json, message] : cases) {
    auto result = canonical_signing_bytes_from_json(json);
    ASSERT_FALSE(result) << json;
    EXPECT_EQ(result.error().message(), message);
  }
  for (const char* json : {R"({"endpoint_id":"a"})", R"({"kind":"admin"})", "{} x", "[]"}) {
    auto result = canonical_signing_bytes_from_json(json);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with("failed to parse credential JSON: "))
        << result.error().message();
  }
}

}  // namespace
}  // namespace vorel::signing
