// Decoding entries and reconciliation messages: round trips, and malformed input refused before
// anything is allocated from it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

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
  // Offset of the key length, which is two bytes with the high one first. For the key "abc" they
  // are 00 03.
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
         // The length becomes 0x0103, which is 256 + 3. Only 179 bytes follow it: the key's 3,
         // then 8 + 8 + 32 + 128.
         b[key_length_at] = 0x01;  // 259 bytes of key claimed, 3 present before the rest
         return b;
       }},
      {"key over the limit",
       [&] {
         // Sized to hold the whole oversized key and every field after it, so the input does not
         // run short and the key limit itself is put to the test.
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
  const auto v = writer(1, 2);
  // One range of each payload type, with bounds that rise strictly, as decoding demands. Authors
  // are compared before keys, so w's author has to sort before v's.
  ReconcileMessage m;
  // The fingerprint is cut beforehand to what travels, or the decoded message could not equal this
  // one. A count of 300 is above 127 and so needs two varint bytes.
  m.push_back({Bound::at(Position{w.author, testing::bytes("a\xff"), Kind::kTombstone}),
               FingerprintRange{
                   truncated(Hash{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, kFingerprintSize), 300}});
  // The author of this bound is left out on the wire and taken from the previous one.
  m.push_back({Bound::at(Position{w.author, testing::bytes("b"), Kind::kValue}), SkipRange{}});
  // These ids are zero past their fourth byte, so sending four bytes of each loses nothing.
  m.push_back({Bound::at(Position{v.author, testing::bytes("b"), Kind::kValue}),
               IdsRange{4, {Hash{9, 9, 9, 9}, Hash{1, 0, 0, 1}}}});
  m.push_back({Bound::at(Position{v.author, testing::bytes("c"), Kind::kValue}),
               AnswerRange{32,
                           {Hash{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}},
                           {testing::value(v, "b1", "1", 1)}}});
  m.push_back(
      {Bound::infinity(),
       DeliverRange{
           {testing::value(w, "c", "1", 1), testing::tombstone(w, "d", 2)}, Hash{4, 4}, 2}});
  const Bytes wire = encode_message(m);
  auto back = decode_message(wire);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, m);
  EXPECT_TRUE(encode_message({}).empty());

  // Only the first `id size` bytes of an id and kFingerprintSize of a fingerprint travel.
  ReconcileMessage wide;
  Hash full;
  // No byte is zero, so sending too many would show up in the comparison. The short ids above end
  // in zeros and would hide that.
  full.fill(0xab);
  wide.push_back({Bound::infinity(), IdsRange{5, {full}}});
  auto narrowed = decode_message(encode_message(wide));
  ASSERT_TRUE(narrowed.has_value());
  EXPECT_EQ(std::get<IdsRange>(narrowed->at(0).payload).ids.at(0), truncated(full, 5));
  // One byte of bound flags, one of mode, the fingerprint, and one byte for the count of 1.
  EXPECT_EQ(encode_message({{Bound::infinity(), FingerprintRange{full, 1}}}).size(),
            1 + 1 + kFingerprintSize + 1);
}

Bytes bound_at(uint8_t author_byte, std::string_view key, uint8_t flags = 0) {
  Bytes b{flags};
  // The flags byte plus 32 author bytes make 33. With the key "a" the bound takes 35 bytes: 33,
  // one for the length and one for the key.
  b.resize(33, author_byte);
  io::put_varint(b, key.size());
  io::put_bytes(b, testing::bytes(key));
  return b;
}

// In the calls below a braced part lists its bytes, so {0} is a single zero byte, while Bytes(20,
// 1) in parentheses is twenty ones.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) io::put_bytes(out, p);
  return out;
}

TEST(DocsWire, MessageDecodeRejections) {
  const Bytes entry = wire_of(testing::value(writer(1, 1), "abc", "v", 7));
  const Bytes fp_payload(kFingerprintSize, 0);
  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes long_key_bound{0};
  long_key_bound.resize(33, 1);
  io::put_varint(long_key_bound, kMaxKeySize + 1);
  // Supplies every key byte the length claims and one more, so the key does not run out of input.
  long_key_bound.resize(long_key_bound.size() + kMaxKeySize + 2, 'k');
  // Puts a count of 2^40 between a valid head and a tail holding a single item. A decoder must
  // weigh the count against the bytes left before reserving room for it.
  auto huge = [](std::initializer_list<uint8_t> head, const Bytes& tail) {
    Bytes b(head);
    io::put_varint(b, uint64_t{1} << 40);
    io::put_bytes(b, tail);
    return b;
  };
  // Deliver and Answer carry their entries, ids or fingerprint after counts.
  const Bytes one_id(4, 7);

  // A leading 1 is the end bound, and the byte after it is the mode: 0 skip, 1 fingerprint, 2 ids,
  // 3 answer, 4 deliver. So {1, 2, 4, 2} before one_id claims two ids of four bytes with only four
  // bytes present. The overlong varint spells zero in two bytes, and the one over 64 bits carries
  // ten groups of seven bits. In the last repeated bound, flag 2 reuses the previous author, which
  // makes it equal to the bound before it.
  const Case cases[] = {
      {"bound flags 3", {3, 0}},
      {"bound flag 8", concat({bound_at(1, "a", 8), {0}})},
      {"bound truncated", concat({{0}, Bytes(20, 1)})},
      {"same-author bound truncated", {2, 5, 'a'}},
      {"bound key over the limit", long_key_bound},
      {"key length past the end", concat({{0}, Bytes(32, 1), {50, 'a'}})},
      {"mode missing", {1}},
      {"unknown mode", {1, 5}},
      {"fingerprint truncated", concat({{1, 1}, Bytes(kFingerprintSize - 1, 0)})},
      {"count missing", concat({{1, 1}, fp_payload})},
      {"overlong varint", concat({{1, 1}, fp_payload, {0x80, 0x00}})},
      {"varint over 64 bits", concat({{1, 1}, fp_payload, Bytes(9, 0xff), {0x7f}})},
      {"id size 3", concat({{1, 2, 3, 1}, Bytes(3, 0)})},
      {"id size 33", concat({{1, 2, 33, 1}, Bytes(33, 0)})},
      {"id size missing", {1, 2}},
      {"more ids than bytes", concat({{1, 2, 4, 2}, one_id})},
      {"id count beyond any message", huge({1, 2, 4}, one_id)},
      {"id cut short", concat({{1, 2, 8, 1}, Bytes(7, 0)})},
      {"answer id size 0", concat({{1, 3, 0, 0, 0}})},
      {"answer wanted beyond the bytes", concat({{1, 3, 4, 3}, one_id, {0}})},
      {"answer entry count missing", concat({{1, 3, 4, 1}, one_id})},
      {"answer more items than bytes", concat({{1, 3, 4, 0, 2}, entry})},
      {"answer item count beyond any message", huge({1, 3, 4, 0}, entry)},
      {"answer item cut short", concat({{1, 3, 4, 0, 1}, Bytes(entry.begin(), entry.end() - 1)})},
      {"deliver more items than bytes", concat({{1, 4, 2}, entry, fp_payload, {1}})},
      {"deliver item count beyond any message", huge({1, 4}, entry)},
      {"deliver fingerprint missing", concat({{1, 4, 1}, entry})},
      {"deliver count missing", concat({{1, 4, 1}, entry, fp_payload})},
      {"bounds out of order", concat({bound_at(2, "a"), {0}, bound_at(1, "b"), {0}})},
      {"repeated bound", concat({bound_at(1, "a"), {0}, bound_at(1, "a"), {0}})},
      {"repeated bound by its key alone", concat({bound_at(1, "a"), {0}, {2, 1, 'a', 0}})},
      {"range after the end", {1, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    auto decoded = decode_message(c.bytes);
    // Fatal, because the next line reads the error, which a decoded message would not have.
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error().kind(), ErrorKind::kProtocol) << c.name;
  }
  // Refused on its size before a byte of it is read, so it is never written either.
  const auto over_cap = std::make_unique_for_overwrite<uint8_t[]>(kMaxMessageSize + 1);
  auto over = decode_message(std::span(over_cap.get(), kMaxMessageSize + 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), ErrorKind::kProtocol);
  // The same-author tag is valid first, naming the author of the start of the order.
  auto first = decode_message(Bytes{2 | 4, 1, 'a', 0});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->at(0).upper,
            Bound::at(Position{AuthorId{}, testing::bytes("a"), Kind::kTombstone}));
}

}  // namespace
}  // namespace vorel::docs
