/*
 * Checks signing, encoding and decoding of address records against each other. The tests start
 * from one valid record made for a numbered key, sign it, then either compare the decoded copy
 * field by field or spoil one thing and expect a refusal. Several edits index straight into the
 * encoded bytes, with the 32-byte id first and the 64-byte signature last, so a change to the
 * layout moves their offsets.
 */
#include "platform/relay/address_record.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/crypto/ed25519.h"
#include "tests/platform/relay/test_key.h"

namespace vorel::relay {
namespace {

// The id comes from the same key whose secret the tests sign with, so the two agree unless a test
// mixes keys on purpose. The expiry is 3,600,000,000 microseconds, or one hour, after the
// timestamp. The signature is left for sign_record to fill in.
AddressRecord sample(const Key& k) {
  AddressRecord record;
  record.id = k.id;
  record.timestamp_us = 1'700'000'000'000'000;
  record.expires_us = record.timestamp_us + 3'600'000'000;
  record.relay_url = "https://relay.example.test/";
  record.direct_addresses = {"192.0.2.1:4433", "[2001:db8::1]:4433"};
  return record;
}

TEST(AddressRecord, SignedRecordDecodesToTheSameValues) {
  const Key k = key(1);
  AddressRecord record = sample(k);
  auto encoded = sign_record(record, k.secret);
  ASSERT_TRUE(encoded);
  // Signing also stores the signature in the record passed in, so encoding that record afterwards
  // must give the same bytes.
  EXPECT_EQ(*encoded, encode_record(record));
  auto decoded = decode_verified_record(*encoded);
  ASSERT_TRUE(decoded) << decoded.error().display();
  EXPECT_EQ(decoded->id, record.id);
  EXPECT_EQ(decoded->timestamp_us, record.timestamp_us);
  EXPECT_EQ(decoded->expires_us, record.expires_us);
  EXPECT_EQ(decoded->relay_url, record.relay_url);
  EXPECT_EQ(decoded->direct_addresses, record.direct_addresses);
  EXPECT_EQ(decoded->signature, record.signature);
}

TEST(AddressRecord, EmptyUrlAndNoAddressesAreAllowed) {
  const Key k = key(2);
  AddressRecord record = sample(k);
  record.relay_url.clear();
  record.direct_addresses.clear();
  auto encoded = sign_record(record, k.secret);
  ASSERT_TRUE(encoded);
  EXPECT_TRUE(decode_verified_record(*encoded));
}

TEST(AddressRecord, DecodeRefusesTamperedOrMalformedBytes) {
  const Key k = key(3);
  AddressRecord record = sample(k);
  const auto good = *sign_record(record, k.secret);
  using Edit = std::function<void(std::vector<uint8_t>&)>;
  struct Case {
    const char* name;
    Edit edit;
  };
  // The timestamp starts at byte 32, the url length at 48 and the url at 50, with the address
  // count right after it. The sample url has 27 characters, which puts the count at byte 77. The
  // address edit turns port 4433 into 4423, still well-formed text, so it takes the signature to
  // expose it.
  const std::vector<Case> cases = {
      {"timestamp changed", [](auto& b) { b[32 + 7] ^= 1; }},
      {"signature changed", [](auto& b) { b.back() ^= 0x80; }},
      {"address changed", [](auto& b) { b[b.size() - 64 - 2] ^= 1; }},
      {"trailing byte", [](auto& b) { b.push_back(0); }},
      {"truncated", [](auto& b) { b.pop_back(); }},
      {"empty", [](auto& b) { b.clear(); }},
      {"url length past the end", [](auto& b) { b[48] = 0x03, b[49] = 0xff; }},
      {"address count over 16", [&](auto& b) { b[50 + record.relay_url.size()] = 17; }},
      {"over 1024 bytes", [](auto& b) { b.resize(kMaxRecordSize + 1); }},
      {"signed by another key", [&](auto& b) {
         AddressRecord other = record;
         auto forged = *sign_record(other, key(4).secret);  // claims k.id, signed by key 4
         b = forged;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each edit gets its own copy, so the damage from one case does not carry into the next.
    auto bytes = good;
    c.edit(bytes);
    auto decoded = decode_verified_record(bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind(), ErrorKind::kProtocol);
  }
}

TEST(AddressRecord, DecodeRefusesUnsafeText) {
  const Key k = key(5);
  struct Case {
    const char* name;
    std::string url;
    std::string address;
  };
  // Signed honestly, with the text swapped into the encoding after the check sign_record makes.
  for (const auto& c : {Case{"control in url", "a\nb", "1.2.3.4:5"},
                        Case{"invalid utf-8 in url", "\xc3(", "1.2.3.4:5"},
                        Case{"space in address", "u", "1.2.3.4 :5"},
                        Case{"empty address", "u", ""}}) {
    SCOPED_TRACE(c.name);
    AddressRecord record = sample(k);
    record.relay_url = c.url;
    record.direct_addresses = {c.address};
    // The signing side must refuse the same text, which is why the bytes below are put together by
    // hand.
    EXPECT_FALSE(sign_record(record, k.secret));
    auto body = encode_record(record);
    // Drops the 64 signature bytes, because the signature covers the context string and the body
    // but not itself.
    body.resize(body.size() - 64);
    std::vector<uint8_t> message = {'v', 'o', 'r', 'e', 'l', '-', 'r', 'e', 'l', 'a',
                                    'y', '/', '1', ' ', 'r', 'e', 'c', 'o', 'r', 'd'};
    message.reserve(message.size() + body.size());
    message.insert(message.end(), body.begin(), body.end());
    const auto signature = crypto::ed25519_sign(k.secret, message);
    body.insert(body.end(), signature.begin(), signature.end());
    EXPECT_FALSE(decode_verified_record(body));
  }
}

TEST(AddressRecord, SignRefusesWhatCannotBeEncoded) {
  const Key k = key(6);
  using Edit = std::function<void(AddressRecord&)>;
  // In the last case no single part is too big: 16 addresses of 60 characters pass the separate
  // limits. Their text takes 960 bytes, and the id and signature bring that to 1056, over the 1024
  // allowed.
  const std::vector<std::pair<const char*, Edit>> cases = {
      {"17 addresses", [](auto& r) { r.direct_addresses.assign(17, "1.2.3.4:5"); }},
      {"url of 256 bytes", [](auto& r) { r.relay_url.assign(256, 'u'); }},
      {"address of 256 bytes", [](auto& r) { r.direct_addresses = {std::string(256, '1')}; }},
      {"over 1024 bytes in all",
       [](auto& r) { r.direct_addresses.assign(16, std::string(60, '1')); }},
  };
  for (const auto& [name, edit] : cases) {
    SCOPED_TRACE(name);
    AddressRecord record = sample(k);
    edit(record);
    auto signed_bytes = sign_record(record, k.secret);
    ASSERT_FALSE(signed_bytes);
    EXPECT_EQ(signed_bytes.error().kind(), ErrorKind::kInvalidArgument);
  }
}

}  // namespace
}  // namespace vorel::relay
