// Decoding entries and reconciliation messages: round trips, and malformed input refused before
// anything is allocated from it.
#include <gtest/gtest.h>

#include <functional>

#include "platform/docs/byte_io.h"
#include "platform/docs/reconcile_message.h"
#include "tests/platform/docs/fixtures.h"

namespace vorel::docs {
namespace {

using testing::writer;

Bytes wire_of(const SignedEntry& s) {
  Bytes out;
  encode_entry(s, out);
  return out;
}

TEST(DocsWire, EntryDecodeRejections) {
  const Bytes good = wire_of(testing::value(writer(1, 1), "abc", "v", 7));
  const size_t key_length_at = 64;
  struct Case {
    const char* name;
    std::function<Bytes()> make;
  };
  const Case cases[] = {
      {"empty", [] { return Bytes{}; }},
      {"one byte short", [&] { return Bytes(good.begin(), good.end() - 1); }},
      {"signature missing", [&] { return Bytes(good.begin(), good.end() - 64); }},
      {"key length past the end",
       [&] {
         Bytes b = good;
         b[key_length_at] = 0x01;  // 259 bytes of key claimed, 3 present before the rest
         return b;
       }},
      {"key over the limit",
       [&] {
         Bytes b(key_length_at + 2 + kMaxKeySize + 1 + 8 + 8 + 32 + 128, 0);
         b[key_length_at] = (kMaxKeySize + 1) >> 8;
         b[key_length_at + 1] = (kMaxKeySize + 1) & 0xff;
         return b;
       }},
  };
  for (const Case& c : cases) {
    const Bytes b = c.make();
    std::span<const uint8_t> in = b;
    auto decoded = decode_entry(in);
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error().kind(), ErrorKind::kProtocol) << c.name;
  }
}

TEST(DocsWire, MessageRoundTrip) {
  const auto w = writer(1, 1);
  ReconcileMessage m;
  m.push_back({Bound::at(Position{w.author, testing::bytes("a\xff"), Kind::kTombstone}),
               FingerprintRange{Hash{1, 2, 3}, 300}});
  m.push_back({Bound::at(Position{w.author, testing::bytes("b"), Kind::kValue}), SkipRange{}});
  m.push_back({Bound::infinity(),
               ItemsRange{true, {testing::value(w, "c", "1", 1), testing::tombstone(w, "d", 2)}}});
  auto back = decode_message(encode_message(m));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, m);
  EXPECT_TRUE(encode_message({}).empty());
}

Bytes bound_at(uint8_t author_byte, std::string_view key, uint8_t kind = 0) {
  Bytes b{0};
  b.resize(33, author_byte);
  io::put_varint(b, key.size());
  io::put_bytes(b, testing::bytes(key));
  b.push_back(kind);
  return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) io::put_bytes(out, p);
  return out;
}

TEST(DocsWire, MessageDecodeRejections) {
  const Bytes entry = wire_of(testing::value(writer(1, 1), "abc", "v", 7));
  const Bytes fp_payload(32, 0);
  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes long_key_bound{0};
  long_key_bound.resize(33, 1);
  io::put_varint(long_key_bound, kMaxKeySize + 1);
  long_key_bound.resize(long_key_bound.size() + kMaxKeySize + 2, 'k');
  Bytes huge_count = concat({{1, 2, 1}});
  io::put_varint(huge_count, uint64_t{1} << 40);
  io::put_bytes(huge_count, entry);

  const Case cases[] = {
      {"bound flag 2", {2, 0}},
      {"bound truncated", concat({{0}, Bytes(20, 1)})},
      {"bound kind 2", concat({bound_at(1, "a", 2), {0}})},
      {"bound key over the limit", long_key_bound},
      {"key length past the end", concat({{0}, Bytes(32, 1), {50, 'a'}})},
      {"mode missing", {1}},
      {"unknown mode", {1, 3}},
      {"fingerprint truncated", concat({{1, 1}, Bytes(31, 0)})},
      {"count missing", concat({{1, 1}, fp_payload})},
      {"overlong varint", concat({{1, 1}, fp_payload, {0x80, 0x00}})},
      {"varint over 64 bits", concat({{1, 1}, fp_payload, Bytes(9, 0xff), {0x7f}})},
      {"want_response 2", concat({{1, 2, 2, 0}})},
      {"more items than bytes", concat({{1, 2, 1, 2}, entry})},
      {"item count beyond any message", huge_count},
      {"item cut short", concat({{1, 2, 1, 1}, Bytes(entry.begin(), entry.end() - 1)})},
      {"bounds out of order", concat({bound_at(2, "a"), {0}, bound_at(1, "b"), {0}})},
      {"repeated bound", concat({bound_at(1, "a"), {0}, bound_at(1, "a"), {0}})},
      {"range after the end", {1, 0, 1, 0}},
      {"over the size cap", Bytes(kMaxMessageSize + 1, 1)},
  };
  for (const Case& c : cases) {
    auto decoded = decode_message(c.bytes);
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error().kind(), ErrorKind::kProtocol) << c.name;
  }
}

}  // namespace
}  // namespace vorel::docs
