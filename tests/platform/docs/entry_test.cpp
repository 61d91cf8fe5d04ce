// Signed entries: the canonical layout, signing and verifying, and every alteration of a signed
// entry refused.
#include "platform/docs/entry.h"

#include <gtest/gtest.h>

#include "platform/crypto/blake3_hash.h"
#include "platform/crypto/hex.h"
#include "tests/platform/docs/fixtures.h"

namespace vorel::docs {
namespace {

using testing::bytes;
using testing::writer;

// The layout is a 17-byte tag, namespace, author, two-byte key length, key, timestamp, content
// length and content hash. With a two-byte key that makes 133 bytes. Signatures and item hashes
// are computed over these bytes, so any change of layout invalidates existing entries.
TEST(DocsEntry, CanonicalLayoutAndItemHash) {
  const auto w = writer(1, 1);
  // Eight different timestamp bytes reveal the byte order: they must appear as 1 to 8, most
  // significant first.
  const SignedEntry s = testing::value(w, "k\x01", "hello", 0x0102030405060708);
  const Bytes c = canonical_bytes(s.entry);
  ASSERT_EQ(c.size(), 17u + 32 + 32 + 2 + 2 + 8 + 8 + 32);
  EXPECT_EQ(Bytes(c.begin(), c.begin() + 17), bytes("mesh-docs/entry/1"));
  EXPECT_EQ(Bytes(c.begin() + 17, c.begin() + 49),
            Bytes(w.namespace_id.begin(), w.namespace_id.end()));
  EXPECT_EQ(Bytes(c.begin() + 49, c.begin() + 81), Bytes(w.author.begin(), w.author.end()));
  EXPECT_EQ(Bytes(c.begin() + 81, c.begin() + 85), (Bytes{0, 2, 'k', 1}));
  EXPECT_EQ(Bytes(c.begin() + 85, c.begin() + 93), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(Bytes(c.begin() + 93, c.begin() + 101), (Bytes{0, 0, 0, 0, 0, 0, 0, 5}));
  EXPECT_EQ(s.entry.content_hash, crypto::blake3(bytes("hello")));
  EXPECT_EQ(item_hash(s.entry), crypto::blake3(c));

  Bytes wire;
  encode_entry(s, wire);
  // The wire form leaves out the tag and begins with the other 116 canonical bytes.
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + static_cast<ptrdiff_t>(c.size() - 17)),
            Bytes(c.begin() + 17, c.end()));
  // Decoding advances the span past what it consumed, so an empty span afterwards shows that the
  // whole encoding was read.
  std::span<const uint8_t> in = wire;
  auto back = decode_entry(in);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
  EXPECT_TRUE(in.empty());
}

TEST(DocsEntry, TombstoneCarriesTheHashOfNothing) {
  EXPECT_EQ(crypto::to_hex(kEmptyContentHash),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  const SignedEntry t = testing::tombstone(writer(1, 1), "dir/", 9);
  EXPECT_TRUE(t.entry.is_tombstone());
  EXPECT_EQ(t.entry.content_hash, kEmptyContentHash);
  EXPECT_TRUE(verify_entry(t));
}

TEST(DocsEntry, WritesThatAreRefused) {
  const auto w = writer(1, 1);
  const auto other = writer(2, 2);
  // Deletion has its own kind of entry, so a value without content is refused rather than treated
  // as one.
  auto empty = make_value({w.namespace_secret, w.author_secret}, bytes("k"), {}, 1);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "empty value: use delete");

  // The two calls sit on either side of the limit: a key of kMaxKeySize bytes is accepted, one
  // byte more is not.
  auto long_key =
      make_value({w.namespace_secret, w.author_secret}, Bytes(kMaxKeySize + 1, 'k'), bytes("v"), 1);
  EXPECT_FALSE(long_key.has_value());
  EXPECT_TRUE(
      make_value({w.namespace_secret, w.author_secret}, Bytes(kMaxKeySize, 'k'), bytes("v"), 1)
          .has_value());

  const Entry e = testing::value(w, "k", "v", 1).entry;
  // One secret is swapped at a time, so the check against the namespace id and the one against the
  // author id are both exercised.
  EXPECT_FALSE(sign_entry(e, other.namespace_secret, w.author_secret).has_value());
  EXPECT_FALSE(sign_entry(e, w.namespace_secret, other.author_secret).has_value());
}

// Every single-bit change anywhere in the wire form (fields and both signatures) either fails
// to decode or yields an entry that does not verify.
TEST(DocsEntry, EveryAlterationIsRefused) {
  const SignedEntry s = testing::value(writer(1, 1), "some/key", "some content", 123456789);
  // Without this check the loop would also pass if verification refused everything.
  ASSERT_TRUE(verify_entry(s));
  Bytes wire;
  encode_entry(s, wire);
  for (size_t i = 0; i < wire.size(); ++i) {
    // The lowest and the highest bit of each byte are tried.
    for (uint8_t bit : {0x01, 0x80}) {
      Bytes altered = wire;
      altered[i] ^= bit;
      std::span<const uint8_t> in = altered;
      auto decoded = decode_entry(in);
      // A changed key length shifts the fields behind it, so decoding itself may fail; that counts
      // as a refusal too.
      if (decoded) {
        EXPECT_FALSE(verify_entry(*decoded)) << "byte " << i << " bit " << int{bit};
      }
    }
  }
}

TEST(DocsEntry, BatchVerificationMatchesOneByOneAcrossThreads) {
  for (size_t count : {0u, 1u, 63u, 500u}) {
    std::vector<SignedEntry> entries;
    for (size_t i = 0; i < count; ++i) {
      entries.push_back(testing::value(writer(1, 1), "k" + std::to_string(i), "v", i + 1));
      // Indices 3, 10, 17 and so on are spoiled, which makes 9 of 63 entries, while the batch of
      // one stays valid. A result returned in the wrong order would break this pattern.
      if (i % 7 == 3) entries.back().author_signature[5] ^= 1;  // in every thread's share
    }
    const std::vector<bool> valid = verify_entries(entries);
    ASSERT_EQ(valid.size(), count);
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(valid[i], i % 7 != 3) << count << " " << i;
  }
}

// Signatures that are genuine over entries of the wrong shape are still refused.
TEST(DocsEntry, MisshapenEntriesDoNotVerify) {
  const auto w = writer(1, 1);
  // Signs the canonical bytes directly, bypassing the checks in make_value. Both signatures match
  // the altered entry, so a refusal can only come from its shape.
  auto signed_as_is = [&](Entry e) {
    const Bytes c = canonical_bytes(e);
    return SignedEntry{e, crypto::ed25519_sign(w.namespace_secret, c),
                       crypto::ed25519_sign(w.author_secret, c)};
  };
  // Each entry starts out well formed and breaks one rule: a one-byte value with the hash of
  // nothing, a tombstone with the hash of "v", and a key one byte over the limit.
  Entry value_with_empty_hash = testing::value(w, "k", "v", 1).entry;
  value_with_empty_hash.content_hash = kEmptyContentHash;
  Entry tombstone_with_hash = testing::tombstone(w, "k", 1).entry;
  tombstone_with_hash.content_hash = crypto::blake3(bytes("v"));
  Entry long_key = testing::value(w, "k", "v", 1).entry;
  long_key.key.assign(kMaxKeySize + 1, 'k');

  EXPECT_FALSE(verify_entry(signed_as_is(value_with_empty_hash)));
  EXPECT_FALSE(verify_entry(signed_as_is(tombstone_with_hash)));
  EXPECT_FALSE(verify_entry(signed_as_is(long_key)));
}

}  // namespace
}  // namespace vorel::docs
