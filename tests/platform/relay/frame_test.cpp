/*
 * Checks the relay's framing: a 5-byte header of type and payload length, followed by the payload.
 * The decoder tests feed bytes in and take finished frames out with next(), looking at buffered()
 * along the way to see what is held back. The codec tests compare encoders with hand-built bytes,
 * and decode what was encoded for the payloads that have a structure of their own.
 */
#include "platform/relay/frame.h"

#include <gtest/gtest.h>

#include <numeric>

namespace vorel::relay {
namespace {

// Counts up from seed and wraps after 255, so with seed 0 the byte at index 256 is 0 again. The
// changing values make lost or shifted bytes show up in a comparison.
std::vector<uint8_t> bytes_of(size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  std::iota(out.begin(), out.end(), seed);
  return out;
}

PeerId peer(uint8_t fill) {
  PeerId id;
  id.fill(fill);
  return id;
}

// Payload sizes run from empty, where the frame is a bare header, up to an id plus the largest
// datagram. The 96 bytes of kClientAuth are a 32-byte id and a 64-byte signature, and the 33 of
// kRecvPacket are an id and a single datagram byte.
std::vector<Frame> sample_frames() {
  return {
      {FrameType::kChallenge, bytes_of(32, 1)},
      {FrameType::kClientAuth, bytes_of(96, 2)},
      {FrameType::kServerReady, encode_server_ready({4242, "127.0.0.1:5000"})},
      {FrameType::kSendPacket, bytes_of(32 + kMaxDatagram, 3)},
      {FrameType::kRecvPacket, bytes_of(33, 4)},
      {FrameType::kPing, bytes_of(8, 5)},
      {FrameType::kPong, {}},
      {FrameType::kClosing, {'b', 'y', 'e'}},
  };
}

std::vector<uint8_t> concatenated(const std::vector<Frame>& frames) {
  std::vector<uint8_t> out;
  for (const auto& frame : frames) {
    auto encoded = encode_frame(frame.type, frame.payload);
    out.insert(out.end(), encoded.begin(), encoded.end());
  }
  return out;
}

TEST(FrameDecoder, ReassemblesFramesWhateverTheChunking) {
  const auto frames = sample_frames();
  const auto stream = concatenated(frames);
  // The small chunks split headers as well as payloads. The first frame takes 37 bytes, so with
  // chunks of 5 the eighth one carries its last 2 bytes and the first 3 of the next header. The
  // last size delivers the whole stream in one call.
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{5}, size_t{4096}, stream.size()}) {
    SCOPED_TRACE(chunk);
    FrameDecoder decoder;
    std::vector<Frame> out;
    for (size_t at = 0; at < stream.size(); at += chunk) {
      const size_t n = std::min(chunk, stream.size() - at);
      ASSERT_TRUE(decoder.feed(std::span(stream).subspan(at, n)));
      while (auto frame = decoder.next()) out.push_back(std::move(*frame));
      // This bound is checked after next() has been drained, when what remains is at most one
      // unfinished frame.
      EXPECT_LE(decoder.buffered(), kFrameHeaderSize + kMaxFramePayload);
    }
    ASSERT_EQ(out.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(out[i].type, frames[i].type);
      EXPECT_EQ(out[i].payload, frames[i].payload);
    }
    EXPECT_EQ(decoder.buffered(), 0u);
  }
}

// The whole frame is 1005 bytes. After 10 of them the header and 5 payload bytes are in, and
// buffered() must report those 10, not the length the header announced.
TEST(FrameDecoder, HoldsOnlyTheBytesThatCameOfAPartialFrame) {
  FrameDecoder decoder;
  const auto frame = encode_frame(FrameType::kSendPacket, bytes_of(1000, 0));
  ASSERT_TRUE(decoder.feed(std::span(frame).first(10)));
  EXPECT_EQ(decoder.buffered(), 10u);
  EXPECT_FALSE(decoder.next());
}

TEST(FrameDecoder, RefusesAnOversizedFrameFromItsHeaderAlone) {
  struct Case {
    size_t limit;
    uint32_t announced;
  };
  // The first two cases are one byte over their limit. The third is the largest 32-bit length,
  // where adding the 5 header bytes in 32 bits would wrap round to 4 and look small.
  for (auto c : {Case{kMaxFramePayload, kMaxFramePayload + 1}, Case{100, 101},
                 Case{kMaxFramePayload, 0xffffffff}}) {
    SCOPED_TRACE(c.announced);
    FrameDecoder decoder(c.limit);
    // The length follows the type with its highest byte first, so 101 is sent as 0, 0, 0, 101. The
    // type has to be a known one, or the frame would be refused for that instead.
    std::vector<uint8_t> header = {0x04, uint8_t(c.announced >> 24), uint8_t(c.announced >> 16),
                                   uint8_t(c.announced >> 8), uint8_t(c.announced)};
    auto fed = decoder.feed(header);
    ASSERT_FALSE(fed);
    EXPECT_EQ(fed.error().kind(), ErrorKind::kProtocol);
    EXPECT_EQ(decoder.buffered(), 0u);
    // The stream stays refused, even for a frame that would have been fine.
    EXPECT_FALSE(decoder.feed(encode_frame(FrameType::kPing, bytes_of(8, 0))));
    EXPECT_FALSE(decoder.next());
  }
}

TEST(FrameDecoder, RefusesAnUnknownTypeAtItsFirstByte) {
  for (uint8_t type : {0x00, 0x0E, 0x7F, 0xFF}) {
    SCOPED_TRACE(int(type));
    FrameDecoder decoder;
    // This frame is complete but not yet fetched when the bad byte arrives, and buffered() still
    // reads 0 below, so it is not counted there.
    ASSERT_TRUE(decoder.feed(encode_frame(FrameType::kPing, bytes_of(8, 0))));
    const uint8_t first = type;
    EXPECT_FALSE(decoder.feed(std::span(&first, 1)));
    EXPECT_EQ(decoder.buffered(), 0u);
    // The frame complete before the fault is still delivered.
    ASSERT_TRUE(decoder.next());
    EXPECT_FALSE(decoder.next());
  }
}

TEST(FrameCodec, PacketFrameEqualsAFrameOfIdAndDatagram) {
  const auto datagram = bytes_of(1200, 9);
  const PeerId id = peer(7);
  auto payload = std::vector<uint8_t>(id.begin(), id.end());
  payload.reserve(payload.size() + datagram.size());
  payload.insert(payload.end(), datagram.begin(), datagram.end());
  // Both routes must agree byte for byte: a 5-byte header announcing 1232, then the 32-byte id and
  // the 1200-byte datagram.
  EXPECT_EQ(encode_packet_frame(FrameType::kRecvPacket, id, datagram),
            encode_frame(FrameType::kRecvPacket, payload));
  const auto header = encode_frame(FrameType::kPong, {});
  EXPECT_EQ(header, (std::vector<uint8_t>{0x08, 0, 0, 0, 0}));
}

TEST(FrameCodec, AuthMessageIsTheContextAndTheChallenge) {
  Challenge challenge;
  challenge.fill(0xab);
  const auto message = auth_message(challenge);
  const std::string_view context = "vorel-relay/1 challenge";
  // The context is 23 characters, so the message is 55 bytes with no terminator or separator
  // between the parts. This has to stop the test on failure, since the comparisons below read that
  // far into the message. Address records are signed under a different context, which keeps a
  // signature made for one use from fitting the other.
  ASSERT_EQ(message.size(), context.size() + 32);
  EXPECT_TRUE(std::equal(context.begin(), context.end(), message.begin()));
  EXPECT_TRUE(std::all_of(message.begin() + context.size(), message.end(),
                          [](uint8_t b) { return b == 0xab; }));
}

TEST(FrameCodec, ServerReadyRoundTripsAndRefusesBadPayloads) {
  for (const ServerReady& ready : {ServerReady{0, "1.2.3.4:5"}, ServerReady{65535, "[::1]:443"}}) {
    auto decoded = decode_server_ready(encode_server_ready(ready));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->udp_probe_port, ready.udp_probe_port);
    EXPECT_EQ(decoded->observed_addr, ready.observed_addr);
  }
  // In order: no port, half a port, a port without an address, a control character in the address,
  // and an address of 129 characters.
  const std::vector<std::vector<uint8_t>> bad = {
      {}, {0x10}, {0x10, 0x00}, {0x10, 0x00, 'a', '\n'}, std::vector<uint8_t>(2 + 129, 'a')};
  for (const auto& payload : bad) {
    SCOPED_TRACE(payload.size());
    EXPECT_FALSE(decode_server_ready(payload));
  }
}

TEST(FrameCodec, ClientAuthRoundTripsAndRefusesOtherSizes) {
  ClientAuth auth;
  auth.id = peer(3);
  auth.signature.fill(4);
  auto decoded = decode_client_auth(encode_client_auth(auth));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->id, auth.id);
  EXPECT_EQ(decoded->signature, auth.signature);
  // An empty payload, an id with no signature, and one byte either side of the right size, 96.
  for (size_t n : {0, 32, 95, 97}) EXPECT_FALSE(decode_client_auth(bytes_of(n, 0)));
}

}  // namespace
}  // namespace vorel::relay
