#include "core/src/framing/frame_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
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

// A reader that copies straight into the decoder, never more than the next frame still needs
// (as a stream's frame reader does), in pieces of at most `piece` bytes. `gathered`: frames are
// taken in their pieces, and put together here piece by piece.
std::vector<Frame> decode_by_missing(const Bytes& stream, size_t piece, bool gathered = false) {
  FrameDecoder decoder;
  std::vector<Frame> frames;
  size_t at = 0;
  while (at < stream.size()) {
    const size_t n = std::min({decoder.missing(), piece, stream.size() - at});
    std::copy_n(stream.data() + at, n, decoder.prepare(n).data());
    decoder.commit(n);
    at += n;
    if (gathered) {
      auto taken = decoder.take_gathered(MAX_FRAME_SIZE);
      EXPECT_TRUE(taken.has_value());
      if (!taken || !*taken) continue;
      Bytes payload;
      (*taken)->payload.for_each(
          [&](std::span<const uint8_t> part) { payload.insert(payload.end(), part.begin(), part.end()); });
      EXPECT_EQ(payload.size(), (*taken)->payload.size());
      frames.push_back(Frame{std::move(payload), (*taken)->flags, (*taken)->consumed});
      continue;
    }
    auto taken = decoder.take(MAX_FRAME_SIZE);
    EXPECT_TRUE(taken.has_value());
    if (taken && *taken) frames.push_back(std::move(**taken));
  }
  EXPECT_TRUE(decoder.empty());
  return frames;
}

// As decode_by_missing, handing whole blocks of `piece` bytes over where a large payload can
// take them (as a stream's reader does with its received blocks).
std::vector<Frame> decode_adopting(const Bytes& stream, size_t piece) {
  FrameDecoder decoder;
  std::vector<Frame> frames;
  size_t at = 0;
  while (at < stream.size()) {
    const size_t n = std::min({decoder.missing(), piece, stream.size() - at});
    if (n <= decoder.adoptable()) {
      ByteBlock block = ByteBlock::with_capacity(n);
      std::copy_n(stream.data() + at, n, block.data.get());
      block.size = n;
      decoder.adopt(std::move(block));
    } else {
      std::copy_n(stream.data() + at, n, decoder.prepare(n).data());
      decoder.commit(n);
    }
    at += n;
    auto taken = decoder.take(MAX_FRAME_SIZE);
    EXPECT_TRUE(taken.has_value());
    if (taken && *taken) frames.push_back(std::move(**taken));
  }
  EXPECT_TRUE(decoder.empty());
  return frames;
}

Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& byte : out) byte = uint8_t(rng());
  return out;
}

// Large bodies are gathered apart from the buffer; small ones around them are not.
TEST(FrameDecoder, LargeFramesComeWholeAmongSmallOnes) {
  const std::vector<std::pair<Bytes, uint8_t>> sent = {
      {random_bytes(3 << 20, 1), FLAG_END_STREAM}, {{'x'}, 0},
      {random_bytes(64 * 1024, 2), 0},  // at the threshold: kept in the buffer
      {random_bytes(200 * 1024, 3), FLAG_HEADER}, {{}, FLAG_TRAILER}};
  Bytes stream;
  for (const auto& [payload, flags] : sent) {
    Bytes one = wire_bytes(payload, flags);
    stream.insert(stream.end(), one.begin(), one.end());
  }
  for (size_t piece : {size_t{1} << 20, size_t{65536}, size_t{1452}}) {
    for (const auto& frames :
         {decode_by_missing(stream, piece), decode_by_missing(stream, piece, true),
          decode_adopting(stream, piece),
          decode_in_pieces(stream, [piece] { return piece; })}) {
      ASSERT_EQ(frames.size(), sent.size()) << "piece " << piece;
      for (size_t f = 0; f < sent.size(); ++f) {
        EXPECT_TRUE(frames[f].payload == sent[f].first) << "piece " << piece << " frame " << f;
        EXPECT_EQ(frames[f].flags, sent[f].second);
        EXPECT_EQ(frames[f].consumed, sent[f].first.size() + 5);
      }
    }
  }
}

// A large frame half gathered goes back to plain bytes, in order, for every reader that needs
// them so: a byte reader, a frame given back, a refused length.
TEST(FrameDecoder, HalfGatheredLargeFrameKeepsItsBytesInOrder) {
  const Bytes frame = wire_bytes(random_bytes(300 * 1024, 4), FLAG_END_STREAM);
  const size_t half = frame.size() / 2;
  auto half_fed = [&] {
    auto decoder = std::make_unique<FrameDecoder>();
    decoder->push({frame.data(), 10});
    decoder->push({frame.data() + 10, half - 10});
    EXPECT_EQ(decoder->buffered(), half);
    EXPECT_EQ(decoder->missing(), frame.size() - half);
    return decoder;
  };
  {
    auto decoder = half_fed();
    Bytes first(7);
    EXPECT_EQ(decoder->read_into(first), 7u);
    EXPECT_EQ(first, Bytes(frame.begin(), frame.begin() + 7));
    EXPECT_EQ(decoder->take_all(), Bytes(frame.begin() + 7, frame.begin() + half));
  }
  {
    auto decoder = half_fed();
    decoder->push_front(wire_bytes(Bytes{'z'}, 0));
    auto given_back = decoder->take(MAX_FRAME_SIZE);
    ASSERT_TRUE(given_back && *given_back);
    EXPECT_EQ((*given_back)->payload, Bytes{'z'});
    decoder->push({frame.data() + half, frame.size() - half});
    auto large = decoder->take(MAX_FRAME_SIZE);
    ASSERT_TRUE(large && *large);
    EXPECT_TRUE((*large)->payload == Bytes(frame.begin() + 5, frame.end()));
  }
  {
    auto decoder = half_fed();
    auto refused = decoder->take(64 * 1024);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, FrameFault::Kind::kTooLarge);
    decoder->drop_refused_prefix();
    EXPECT_EQ(decoder->take_all(), Bytes(frame.begin() + 4, frame.begin() + half));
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

namespace vorel::framing {
namespace {

// Room prepared for a large body and never filled leaves an empty piece in front; the frame
// still starts at its first byte that came.
TEST(FrameDecoder, AnEmptyFirstPieceOfALargeFrameIsSkipped) {
  const Bytes payload(200 * 1024, 0x5a);
  const Bytes wire = wire_bytes(payload, FLAG_HEADER);
  FrameDecoder decoder;
  decoder.push(std::span(wire).first(4));  // the prefix alone
  decoder.prepare(10);
  decoder.commit(0);  // nothing came
  const size_t rest = wire.size() - 4;
  std::copy_n(wire.begin() + 4, rest, decoder.prepare(rest).begin());
  decoder.commit(rest);
  auto taken = decoder.take_gathered(MAX_FRAME_SIZE);
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ((*taken)->flags, FLAG_HEADER);
  EXPECT_TRUE(std::move((*taken)->payload).join() == payload);
}

}  // namespace
}  // namespace vorel::framing
