/*
 * Drives the frame decoder with hand-built byte streams, to show that how the bytes arrive does
 * not affect the frames that come out. Bytes are pushed in, and taking with a size cap then yields
 * a frame, nothing yet, or a fault. A fault leaves the buffer as it was until the caller drops the
 * refused prefix. The decoder can also be read as plain bytes or have bytes put back at the front,
 * and order must hold across these uses.
 */
#include "core/src/framing/frame_decoder.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/src/framing/frame_errors.h"

namespace vorel::framing {
namespace {

using Bytes = std::vector<uint8_t>;

// Feeds `stream` in pieces of the sizes `next_piece` gives and collects every frame.
template <typename NextPiece>
std::vector<Frame> decode_in_pieces(const Bytes& stream, NextPiece next_piece) {
  FrameDecoder decoder;
  std::vector<Frame> frames;
  size_t at = 0;
  while (at < stream.size()) {
    // The last piece is cut to what remains. The piece size must be at least 1, or the loop would
    // never advance.
    const size_t n = std::min(next_piece(), stream.size() - at);
    decoder.push({stream.data() + at, n});
    at += n;
    // One push can complete several frames, so frames are taken until the decoder reports that the
    // next is incomplete.
    for (;;) {
      auto taken = decoder.take(MAX_FRAME_SIZE);
      EXPECT_TRUE(taken.has_value());
      if (!taken || !*taken) break;
      frames.push_back(std::move(**taken));
    }
  }
  EXPECT_TRUE(decoder.empty());
  return frames;
}

TEST(FrameDecoder, SameFramesHoweverTheBytesAreSplit) {
  // The third payload gives a body of 70001 bytes with its flags byte, so the length needs a third
  // prefix byte. Empty payloads are valid, as the flags byte keeps the body length at 1.
  const std::vector<std::pair<Bytes, uint8_t>> sent = {
      {{'h', 'i'}, FLAG_HEADER}, {{}, 0}, {Bytes(70000, 0x5A), FLAG_END_STREAM}, {{}, FLAG_TRAILER}};
  Bytes stream;
  for (const auto& [payload, flags] : sent) {
    Bytes one = wire_bytes(payload, flags);
    stream.insert(stream.end(), one.begin(), one.end());
  }
  // A fixed seed makes the random split the same on each run.
  std::mt19937 rng(7);
  const std::vector<std::function<size_t()>> splits = {
      [] { return size_t{1}; },                  // a byte at a time
      [] { return size_t{3}; },                  // never aligned with a prefix
      [] { return size_t{1} << 20; },            // everything at once
      [&rng] { return size_t(rng() % 5000) + 1; },  // random pieces
  };
  for (size_t i = 0; i < splits.size(); ++i) {
    auto frames = decode_in_pieces(stream, splits[i]);
    ASSERT_EQ(frames.size(), sent.size()) << "split " << i;
    for (size_t f = 0; f < sent.size(); ++f) {
      EXPECT_EQ(frames[f].payload, sent[f].first) << "split " << i << " frame " << f;
      EXPECT_EQ(frames[f].flags, sent[f].second) << "split " << i << " frame " << f;
      // The 5 is the four-byte prefix plus the flags byte: "hi" consumes 7.
      EXPECT_EQ(frames[f].consumed, sent[f].first.size() + 5);
    }
  }
}

TEST(FrameDecoder, MissingCountsThePrefixThenTheBody) {
  FrameDecoder decoder;
  EXPECT_EQ(decoder.missing(), 4u);
  decoder.push(Bytes{10, 0});
  EXPECT_TRUE(decoder.in_prefix());
  EXPECT_EQ(decoder.missing(), 2u);
  decoder.push(Bytes{0, 0, 1, 2, 3});
  EXPECT_FALSE(decoder.in_prefix());
  EXPECT_EQ(decoder.missing(), 7u);  // 10 body bytes, 3 of them here
  auto taken = decoder.take(MAX_FRAME_SIZE);
  ASSERT_TRUE(taken.has_value());
  // An incomplete frame is a success holding no frame, which callers must tell apart from a fault.
  EXPECT_FALSE(taken->has_value());
}

TEST(FrameDecoder, RefusedLengthsTakeNothingUntilDropped) {
  struct Case {
    Bytes prefix;
    uint32_t cap;
    FrameFault::Kind kind;
    uint32_t effective_cap;
  };
  // Prefixes are little-endian: 01 00 01 00 is 65537, one over its cap, and 01 00 00 01 is
  // 16777217, one over MAX_FRAME_SIZE. In that last case the caller's larger cap is lowered to
  // MAX_FRAME_SIZE, and the fault reports the lowered value.
  const std::vector<Case> cases = {
      {{0, 0, 0, 0}, MAX_FRAME_SIZE, FrameFault::Kind::kZeroLength, MAX_FRAME_SIZE},
      {{0x01, 0x00, 0x01, 0x00}, 65536, FrameFault::Kind::kTooLarge, 65536},
      {{0x01, 0x00, 0x00, 0x01}, 0xFFFFFFFF, FrameFault::Kind::kTooLarge, MAX_FRAME_SIZE},
  };
  for (const Case& c : cases) {
    FrameDecoder decoder;
    decoder.push(c.prefix);
    decoder.push(Bytes{9});
    auto taken = decoder.take(c.cap);
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().kind, c.kind);
    EXPECT_EQ(taken.error().cap, c.effective_cap);
    EXPECT_EQ(decoder.buffered(), 5u);  // nothing taken: a second look sees the same fault
    EXPECT_FALSE(decoder.take(c.cap).has_value());
    decoder.drop_refused_prefix();
    // Dropping removes just the four prefix bytes, so the byte that followed them is still there.
    EXPECT_EQ(decoder.take_all(), Bytes{9});
  }
}

TEST(FrameDecoder, EachReaderWordsAFaultItsOwnWay) {
  const FrameFault zero{FrameFault::Kind::kZeroLength, 0, MAX_FRAME_SIZE};
  // The fault carries a cap of 65536, but only the capped reader prints it; the codec and unary
  // texts name the fixed maximum of 16777216.
  const FrameFault big{FrameFault::Kind::kTooLarge, 16777217, 65536};
  const std::vector<std::tuple<FrameReader, std::string, std::string>> cases = {
      {FrameReader::kCodec, "frame body length is zero",
       "frame body length 16777217 exceeds MAX_FRAME_SIZE 16777216"},
      {FrameReader::kCapped, "zero-length frame", "frame too large: 16777217 exceeds cap 65536"},
      {FrameReader::kPythonFacing, "invalid frame length: 0", "invalid frame length: 16777217"},
      {FrameReader::kServerRequest, "zero-length frame", "invalid frame length: 16777217"},
      {FrameReader::kUnaryCall, "received zero-length frame",
       "frame size 16777217 exceeds maximum 16777216"},
      {FrameReader::kCallStream, "invalid frame on recv side", "invalid frame on recv side"},
  };
  for (const auto& [reader, zero_text, big_text] : cases) {
    EXPECT_EQ(fault_error(zero, reader).display(), zero_text);
    EXPECT_EQ(fault_error(big, reader).display(), big_text);
    EXPECT_EQ(fault_error(big, reader).kind(), ErrorKind::kProtocol);
  }
}

TEST(FrameDecoder, BytesPutBackAndReadAsBytesKeepTheirOrder) {
  FrameDecoder decoder;
  Bytes frame = wire_bytes(Bytes{'a', 'b'}, FLAG_HEADER);
  // Three bytes are less than a prefix, so the decoder is holding a partial frame when the next
  // one is put in front.
  decoder.push({frame.data(), 3});
  decoder.push_front(wire_bytes(Bytes{'z'}, 0));  // a frame given back goes before the partial one
  auto first = decoder.take(MAX_FRAME_SIZE);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->payload, Bytes{'z'});
  decoder.push({frame.data() + 3, frame.size() - 3});
  Bytes two(2);
  // Reading as bytes ignores frame boundaries: although a whole frame is buffered, the first two
  // bytes of its prefix come out raw and the other five follow below.
  EXPECT_EQ(decoder.read_into(two), 2u);  // a byte reader takes what is buffered first
  EXPECT_EQ(two, (Bytes{frame[0], frame[1]}));
  EXPECT_EQ(decoder.take_all(), Bytes(frame.begin() + 2, frame.end()));
  EXPECT_TRUE(decoder.empty());
}

}  // namespace
}  // namespace vorel::framing
