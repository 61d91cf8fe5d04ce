// Transfer messages: fixed bytes for the forms a peer will send, round trips, what a decoder
// must refuse, and the response header arriving in pieces in front of the range stream.
#include "platform/blobs/wire.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/platform/blobs/blob_test_util.h"

namespace vorel::blobs {
namespace {

using test::filled;

using Bytes = std::vector<uint8_t>;

// Builds requests and response headers, compares them with exact bytes and decodes them back, then
// gives the decoders input they must refuse. cat, hash_bytes and set assemble the expected or
// broken bytes by hand, so that the encoder is not its own reference. A request is decoded from
// one complete buffer, while ResponseHeaderDecoder takes pieces and must stop right where the
// range stream begins. The last test covers which requested groups a holder serves.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes hash_bytes(uint8_t byte) { return Bytes(32, byte); }

// Dereferences unchecked, so boundaries must be strictly increasing. An odd count leaves the last
// range open.
RangeSet set(std::vector<uint64_t> boundaries) { return *RangeSet::from_boundaries(boundaries); }

TEST(Request, KnownBytes) {
  const Request blob = GetBlob{filled(0x11), RangeSet::all()};
  // After the kind byte and the hash comes the range set: a count of boundaries, then the
  // boundaries. 0x01 0x00 is one boundary at 0, which means all groups.
  EXPECT_EQ(*encode_request(blob), cat({{0x00}, hash_bytes(0x11), {0x01, 0x00}}));

  const Request seq = GetHashSeq{filled(0x22), RangeSet(), ChildMode::kListed,
                                 {{3, RangeSet::range(0, 1)}, {5, RangeSet::all()}}};
  EXPECT_EQ(*encode_request(seq),
            cat({{0x01}, hash_bytes(0x22), {0x00, 0x02, 0x02, 0x03, 0x02, 0x00, 0x01, 0x02,
                                            0x01, 0x00}}));
}

TEST(Request, RoundTrips) {
  const std::vector<Request> requests = {
      GetBlob{filled(1), RangeSet()},
      GetBlob{filled(2), set({0, 3, 200, 100000})},
      GetHashSeq{filled(3), RangeSet::all(), ChildMode::kNone, {}},
      GetHashSeq{filled(4), RangeSet::range(0, 1), ChildMode::kAll, {}},
      GetHashSeq{filled(5), RangeSet::all(), ChildMode::kListed, {}},
      GetHashSeq{filled(6), RangeSet::all(), ChildMode::kListed,
                 {{0, RangeSet::all()}, {1, RangeSet()}, {kMaxChildren - 1, set({7})}}},
  };
  for (const Request& request : requests) {
    const auto bytes = encode_request(request);
    ASSERT_TRUE(bytes) << bytes.error().message();
    const auto back = decode_request(*bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, request);
  }
}

TEST(Request, EncoderRefusesWhatNoPeerMayDecode) {
  const std::vector<std::pair<std::string, Request>> cases = {
      {"children without the listed mode",
       GetHashSeq{filled(0), RangeSet(), ChildMode::kAll, {{0, RangeSet()}}}},
      {"repeated child", GetHashSeq{filled(0), RangeSet(), ChildMode::kListed,
                                    {{4, RangeSet()}, {4, RangeSet()}}}},
      {"decreasing children", GetHashSeq{filled(0), RangeSet(), ChildMode::kListed,
                                         {{4, RangeSet()}, {2, RangeSet()}}}},
      {"child beyond 2^20",
       GetHashSeq{filled(0), RangeSet(), ChildMode::kListed, {{kMaxChildren, RangeSet()}}}},
  };
  for (const auto& [name, request] : cases) {
    EXPECT_FALSE(encode_request(request)) << name;
  }
  // 40000 children of two bytes each pass every other rule but not the size bound.
  GetHashSeq large{filled(0), RangeSet(), ChildMode::kListed, {}};
  // Indexes are sent as distances, so each child stays at two bytes even at index 39999. The total
  // is about 80,000 bytes against a bound of 64 KiB.
  for (uint64_t i = 0; i < 40000; ++i) large.children.push_back({i, RangeSet()});
  EXPECT_FALSE(encode_request(large));
}

TEST(Request, DecoderRefusesMalformed) {
  const Bytes blob_head = cat({{0x00}, hash_bytes(0xaa)});
  // Already holds an empty range set, so cases built on it continue with the mode byte.
  const Bytes seq_head = cat({{0x01}, hash_bytes(0xbb), {0x00}});
  Bytes oversized = cat({blob_head, {0x00}});
  oversized.resize(kMaxRequestSize + 1);
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"empty", {}},
      {"unknown kind", cat({{0x02}, hash_bytes(0), {0x00}})},
      {"truncated hash", cat({{0x00}, Bytes(31, 0)})},
      {"missing range set", blob_head},
      {"truncated range set", cat({blob_head, {0x02, 0x00}})},
      {"range set not increasing", cat({blob_head, {0x02, 0x05, 0x05}})},
      {"byte after blob request", cat({blob_head, {0x00, 0x00}})},
      {"missing mode", cat({{0x01}, hash_bytes(0xbb), {0x00}})},
      {"unknown mode", cat({seq_head, {0x03}})},
      {"byte after mode 1", cat({seq_head, {0x01, 0x00}})},
      {"missing child count", cat({seq_head, {0x02}})},
      {"overlong child count", cat({seq_head, {0x02, 0x80, 0x00}})},
      {"child count past the input", cat({seq_head, {0x02, 0x03, 0x00, 0x00, 0x01, 0x00}})},
      {"child count above 2^20", cat({seq_head, {0x02, 0x81, 0x80, 0x40}})},
      {"child range set truncated", cat({seq_head, {0x02, 0x01, 0x05, 0x02, 0x00}})},
      {"zero delta repeats a child", cat({seq_head, {0x02, 0x02, 0x04, 0x00, 0x00, 0x00}})},
      {"child index 2^20", cat({seq_head, {0x02, 0x01, 0x80, 0x80, 0x40, 0x00}})},
      {"index overflow by delta",
       cat({seq_head, {0x02, 0x02, 0x01, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                       0xff, 0x01, 0x00}})},
      {"byte after children", cat({seq_head, {0x02, 0x01, 0x00, 0x00, 0x00}})},
      {"over 64 KiB", oversized},
  };
  for (const auto& [name, bytes] : cases) {
    const auto decoded = decode_request(bytes);
    // Reported without stopping, so the remaining cases still run. error() may only be read when
    // decoding failed.
    if (decoded) {
      ADD_FAILURE() << name << ": decoded";
      continue;
    }
    EXPECT_EQ(decoded.error().kind(), ErrorKind::kProtocol) << name;
  }
}

TEST(ResponseHeader, KnownBytes) {
  EXPECT_EQ(*encode_response_header({ResponseStatus::kOk, 0x12345, RangeSet::range(0, 5)}),
            (Bytes{0x00, 0x45, 0x23, 0x01, 0, 0, 0, 0, 0, 0x02, 0x00, 0x05}));
  // A not-found answer is the status byte alone, without size or ranges.
  EXPECT_EQ(*encode_response_header({ResponseStatus::kNotFound, 0, RangeSet()}), Bytes{0x01});
}

TEST(ResponseHeader, EncoderRefusesSizesAndRangesNoPeerAccepts) {
  EXPECT_FALSE(encode_response_header({ResponseStatus::kOk, kMaxBlobSize + 1, RangeSet()}));
  // One full group has only group 0, so a range ending at 2 is refused. The open range in the next
  // check has no end to exceed the blob.
  EXPECT_FALSE(encode_response_header({ResponseStatus::kOk, kGroupSize, RangeSet::range(0, 2)}));
  EXPECT_TRUE(encode_response_header({ResponseStatus::kOk, kMaxBlobSize, RangeSet::all()}));
}

// Feeds `bytes` in the given pieces; returns the bytes used in total or the error.
Result<size_t> feed_pieces(ResponseHeaderDecoder& decoder, std::span<const uint8_t> bytes,
                           const std::vector<size_t>& cuts) {
  size_t used = 0;
  size_t begin = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    const size_t end = i < cuts.size() ? cuts[i] : bytes.size();
    auto n = decoder.feed(bytes.subspan(begin, end - begin));
    if (!n) return n;
    // The decoder may leave bytes of a piece only because the header is complete; anything else
    // would lose input.
    if (*n < end - begin) {
      EXPECT_TRUE(decoder.done());
    }
    used += *n;
    // Moves past bytes the decoder left, without offering them again. They belong to the range
    // stream, and later calls are expected to take nothing.
    begin = end;
  }
  return used;
}

TEST(ResponseHeader, DecodesUnderEverySplitAndLeavesTheStream) {
  const std::vector<ResponseHeader> headers = {
      {ResponseStatus::kOk, 0, RangeSet()},
      {ResponseStatus::kOk, 0, RangeSet::range(0, 1)},
      {ResponseStatus::kOk, 300 * kGroupSize + 1, set({0, 2, 150, 301})},
      {ResponseStatus::kOk, kMaxBlobSize, set({5, 300000})},
      {ResponseStatus::kOk, 1000, RangeSet::all()},
      {ResponseStatus::kNotFound, 0, RangeSet()},
  };
  const Bytes stream = {0xde, 0xad, 0xbe, 0xef};
  for (const ResponseHeader& header : headers) {
    const Bytes encoded = *encode_response_header(header);
    const Bytes bytes = cat({encoded, stream});
    for (size_t a = 0; a <= bytes.size(); ++a) {
      // Starting at a includes empty middle pieces, and running to the full length includes cuts
      // inside the four trailing bytes.
      for (size_t b = a; b <= bytes.size(); ++b) {
        ResponseHeaderDecoder decoder;
        const auto used = feed_pieces(decoder, bytes, {a, b});
        ASSERT_TRUE(used) << used.error().message();
        ASSERT_TRUE(decoder.done()) << a << " " << b;
        EXPECT_EQ(*used, encoded.size()) << a << " " << b;
        EXPECT_EQ(decoder.header(), header);
      }
    }
    ResponseHeaderDecoder bytewise;
    std::vector<size_t> every(encoded.size());
    // Cuts at 0, 1, 2 and so on give one empty piece and then one byte per feed.
    for (size_t i = 0; i < every.size(); ++i) every[i] = i;
    EXPECT_EQ(*feed_pieces(bytewise, encoded, every), encoded.size());
    EXPECT_EQ(bytewise.header(), header);
  }
}

TEST(ResponseHeader, WaitsForMore) {
  const Bytes encoded = *encode_response_header({ResponseStatus::kOk, 7, RangeSet::range(0, 1)});
  // The header is 12 bytes long: status, eight of size and three of ranges. Each shorter prefix is
  // taken whole without error, including the one that ends right after the size.
  for (size_t n = 0; n < encoded.size(); ++n) {
    ResponseHeaderDecoder decoder;
    EXPECT_EQ(*decoder.feed(std::span(encoded).first(n)), n);
    EXPECT_FALSE(decoder.done()) << n;
  }
}

TEST(ResponseHeader, DecoderRefusesMalformed) {
  const Bytes ok_one_group = {0x00, 0x01, 0, 0, 0, 0, 0, 0, 0};  // size 1: one group
  // The largest size allows very high group numbers, so the cases built on it fail on the form of
  // the range set and not on the group limit.
  const Bytes ok_max = {0x00, 0, 0, 0, 0, 0, 0, 0x01, 0};        // size 2^48
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"unknown status", {0x02}},
      {"size above 2^48", {0x00, 0x01, 0, 0, 0, 0, 0, 0x01, 0}},
      {"size with top byte", {0x00, 0, 0, 0, 0, 0, 0, 0, 0x80}},
      {"range past the last group", cat({ok_one_group, {0x02, 0x00, 0x02}})},
      {"open range past the last group", cat({ok_one_group, {0x01, 0x02}})},
      {"boundaries not increasing", cat({ok_max, {0x02, 0x03, 0x03}})},
      {"too many boundaries", cat({ok_max, {0x81, 0x80, 0x04}})},
      {"overlong count", cat({ok_max, {0x81, 0x00}})},
      {"overlong boundary", cat({ok_max, {0x01, 0x80, 0x00}})},
  };
  for (const auto& [name, bytes] : cases) {
    // Cutting at each position shows that the refusal does not depend on how the bytes arrive.
    for (size_t cut = 0; cut <= bytes.size(); ++cut) {
      ResponseHeaderDecoder decoder;
      const auto used = feed_pieces(decoder, bytes, {cut});
      EXPECT_FALSE(used) << name << " cut " << cut;
      if (!used) {
        EXPECT_EQ(used.error().kind(), ErrorKind::kProtocol) << name;
      }
      EXPECT_FALSE(decoder.done()) << name;
      // The refusal is final: a later feed reports zero bytes used rather than starting a new
      // header.
      EXPECT_EQ(*decoder.feed(Bytes{0x00}), 0u) << name << ": takes nothing after an error";
    }
  }
}

TEST(ServedRanges, RequestedThatIsHeld) {
  const uint64_t size = 10 * kGroupSize;  // groups 0..9
  struct Case {
    std::string name;
    RangeSet requested;
    RangeSet held;
    uint64_t size;
    RangeSet served;
  };
  const std::vector<Case> cases = {
      {"all of a complete blob", RangeSet::all(), RangeSet::range(0, 10), size,
       RangeSet::range(0, 10)},
      {"only what is held", RangeSet::all(), set({0, 2, 5, 7}), size, set({0, 2, 5, 7})},
      {"inside the blob", RangeSet::range(3, 6), RangeSet::range(0, 10), size,
       RangeSet::range(3, 6)},
      {"past the end is the last group", RangeSet::range(40, 50), RangeSet::range(0, 10), size,
       RangeSet::range(9, 10)},
      {"straddling the end", RangeSet::range(8, 12), RangeSet::range(0, 10), size,
       RangeSet::range(8, 10)},
      {"past the end, last group missing", RangeSet::range(40, 50), RangeSet::range(0, 9), size,
       RangeSet()},
      {"nothing requested", RangeSet(), RangeSet::range(0, 10), size, RangeSet()},
      {"empty blob", RangeSet::from(3), RangeSet::range(0, 1), 0, RangeSet::range(0, 1)},
      {"held open to the end", RangeSet::all(), RangeSet::all(), 1, RangeSet::range(0, 1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(served_ranges(c.requested, c.held, c.size), c.served) << c.name;
  }
}

}  // namespace
}  // namespace vorel::blobs
