/*
 * Checks the frame codec, whose wire form is a four-byte little-endian length, one flags byte and
 * then the payload. The length counts the flags byte, so it is one more than the payload size.
 * Encoding is compared with literal bytes, and decoding is fed both hand-made input and the
 * encoder's own output.
 */
#include "core/src/framing/frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace vorel::framing {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Frame, EncodesLengthFlagsAndPayload) {
  EXPECT_EQ(*encode_frame(Bytes{0x61, 0x62}, FLAG_HEADER), (Bytes{3, 0, 0, 0, 4, 0x61, 0x62}));
  EXPECT_EQ(*encode_frame({}, FLAG_TRAILER), (Bytes{1, 0, 0, 0, 2}));
  EXPECT_EQ(*encode_frame({}, FLAG_CANCEL), (Bytes{1, 0, 0, 0, 0x20}));
}

TEST(Frame, RefusesEmptyPayloadWithoutTrailerOrCancel) {
  auto frame = encode_frame({}, FLAG_HEADER | FLAG_END_STREAM);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().message(), "empty payload only allowed with TRAILER or CANCEL flags");
}

TEST(Frame, SizeLimitIsOnTheBody) {
  EXPECT_EQ(*encoded_frame_size(MAX_FRAME_SIZE - 1, 0), MAX_FRAME_SIZE + 4);
  auto too_big = encoded_frame_size(MAX_FRAME_SIZE, 0);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "frame body length 16777217 exceeds MAX_FRAME_SIZE 16777216");
}

TEST(Frame, DecodeErrorsInOrder) {
  struct Case {
    Bytes input;
    const char* message;
  };
  // The fourth input reads as 0x01000001, which is 16777217, and is refused for its size although
  // no body follows. The last one needs 4 + 5 = 9 bytes and has 6.
  const Case cases[] = {
      {{1, 0}, "insufficient data for frame length header: need 4 bytes, got 2"},
      {{}, "insufficient data for frame length header: need 4 bytes, got 0"},
      {{0, 0, 0, 0, 9}, "frame body length is zero"},
      {{1, 0, 0, 1}, "frame body length 16777217 exceeds MAX_FRAME_SIZE 16777216"},
      {{5, 0, 0, 0, 0, 0x61}, "incomplete frame: need 9 bytes, got 6"},
  };
  for (const auto& c : cases) {
    auto frame = decode_frame(c.input);
    ASSERT_FALSE(frame) << c.message;
    EXPECT_EQ(frame.error().message(), c.message);
  }
}

TEST(Frame, DecodesFirstOfConcatenatedFrames) {
  Bytes data = *encode_frame(Bytes{1, 2, 3}, FLAG_END_STREAM);
  Bytes second = *encode_frame(Bytes{9}, FLAG_TRAILER);
  data.insert(data.end(), second.begin(), second.end());
  auto frame = decode_frame(data);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, (Bytes{1, 2, 3}));
  EXPECT_EQ(frame->flags, FLAG_END_STREAM);
  // Four length bytes, one flags byte and three payload bytes; the next frame starts at offset 8.
  EXPECT_EQ(frame->consumed, 8u);
}

TEST(Frame, BodyOfOneByteIsAcceptedWhateverTheFlags) {
  auto frame = decode_frame(Bytes{1, 0, 0, 0, 7});
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->payload.empty());
  EXPECT_EQ(frame->flags, 7);
  EXPECT_EQ(frame->consumed, 5u);
}

TEST(Frame, RoundTripsEveryFlagBit) {
  for (int flags = 0; flags < 256; ++flags) {
    // The payload must not be empty, because the encoder refuses that for flags without TRAILER or
    // CANCEL.
    auto frame = decode_frame(*encode_frame(Bytes{0xAA}, uint8_t(flags)));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->flags, flags);
  }
}

}  // namespace
}  // namespace vorel::framing
