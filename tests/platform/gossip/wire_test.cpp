// Frames of the overlay: every message survives a round trip, malformed streams are refused
// (oversized lengths before their body is buffered), and the decoder does not care how the
// stream is cut.
#include "platform/gossip/wire.h"

#include <gtest/gtest.h>

#include <string>

namespace vorel::gossip {
namespace {

using Bytes = std::vector<uint8_t>;

// The id and the address are filled with different bytes, so a decoder that mixed the two up would
// not compare equal.
PeerInfo peer(uint8_t n, size_t address_size = 6) {
  PeerInfo p;
  p.id.fill(n);
  p.address.assign(address_size, static_cast<uint8_t>(n + 1));
  return p;
}

MessageId id_of(uint8_t n) {
  MessageId id;
  id.fill(n);
  return id;
}

Frame frame(Message message) {
  Frame f;
  f.topic.fill(0x7a);
  f.message = std::move(message);
  return f;
}

// A failed encoding is recorded and yields no bytes, so the caller goes on and fails at its own
// checks. The error is read only when the expectation fails, as the message after it is not
// evaluated otherwise.
Bytes encoded(const Frame& f) {
  auto bytes = encode_frame(f);
  EXPECT_TRUE(bytes.has_value()) << bytes.error().message();
  return bytes ? *bytes : Bytes{};
}

// Uses a new reader for each call, because a reader that has failed refuses everything after it.
Result<std::vector<Frame>> decode_all(const Bytes& bytes) {
  FrameReader decoder;
  return decoder.feed(bytes);
}

// Takes the edges of the fields along: empty and longest addresses, both values of each flag,
// empty lists and payloads, a seq near its maximum and a Graft without an id. The payload of 300
// bytes needs a length of two bytes (0xac, 0x02). Each call builds equal frames, which the stream
// test relies on.
std::vector<Frame> every_kind() {
  return {
      frame(Join{peer(1)}),
      frame(ForwardJoin{peer(2, 0), 6}),
      frame(Neighbor{true, peer(3, kMaxAddress)}),
      frame(Neighbor{false, peer(4)}),
      frame(NeighborReply{true}),
      frame(NeighborReply{false}),
      frame(Disconnect{true}),
      frame(Disconnect{false}),
      frame(Shuffle{peer(5),
                    6,
                    {peer(6), peer(7), peer(8), peer(9), peer(10), peer(11), peer(12), peer(13)}}),
      frame(Shuffle{peer(5), 0, {}}),
      frame(ShuffleReply{{peer(14), peer(15, 0)}}),
      frame(Gossip{peer(16).id, UINT64_MAX - 5, 3, Bytes(300, 0xab)}),
      frame(Gossip{peer(17).id, 0, 0, {}}),
      frame(IHave{{{id_of(1), 0}, {id_of(2), 65535}}}),
      frame(Graft{id_of(3), 2}),
      frame(Graft{std::nullopt, 0}),
      frame(Prune{}),
  };
}

TEST(GossipWire, EveryMessageRoundTrips) {
  for (const Frame& f : every_kind()) {
    SCOPED_TRACE(f.message.index());
    auto frames = decode_all(encoded(f));
    ASSERT_TRUE(frames.has_value()) << frames.error().message();
    ASSERT_EQ(frames->size(), 1u);
    EXPECT_EQ(frames->front(), f);
  }
}

TEST(GossipWire, LargestBodiesRoundTrip) {
  // Both bodies sit exactly on their limits, so this also fails if kMaxFrameSize leaves no room
  // for the header and the other fields.
  std::vector<IHaveEntry> entries(kMaxIHaveEntries, IHaveEntry{id_of(9), 7});
  for (const Frame& f : {frame(Gossip{peer(1).id, 1, 1, Bytes(kMaxPayload, 0x5c)}),
                         frame(IHave{std::move(entries)})}) {
    auto frames = decode_all(encoded(f));
    ASSERT_TRUE(frames.has_value()) << frames.error().message();
    EXPECT_EQ(frames->front(), f);
  }
}

TEST(GossipWire, FieldsOverTheirLimitsAreNotEncoded) {
  // Each frame is one past a single limit. The encoder reports the caller's mistake as
  // kInvalidArgument, where the decoder reports bad input as kProtocol.
  const std::vector<Frame> too_big = {
      frame(Join{peer(1, kMaxAddress + 1)}),
      frame(ShuffleReply{std::vector<PeerInfo>(kMaxShufflePeers + 1, peer(2))}),
      frame(Gossip{peer(3).id, 0, 0, Bytes(kMaxPayload + 1)}),
      frame(IHave{std::vector<IHaveEntry>(kMaxIHaveEntries + 1)}),
  };
  for (const Frame& f : too_big) {
    SCOPED_TRACE(f.message.index());
    auto bytes = encode_frame(f);
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().kind(), ErrorKind::kInvalidArgument);
  }
}

// Rewrites the length prefix after a body was edited.
Bytes with_length(Bytes bytes) {
  // The length counts what follows the prefix, low byte first: a Prune frame of 38 bytes gets 34,
  // or 22 00 00 00 in hex. The input must hold at least the 4 prefix bytes, or the subtraction
  // wraps.
  const uint32_t length = static_cast<uint32_t>(bytes.size() - 4);
  for (int i = 0; i < 4; ++i)
    bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(length >> (8 * i));
  return bytes;
}

Bytes le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

TEST(GossipWire, MalformedFramesAreRefused) {
  constexpr size_t kTypeAt = 5;
  // Length prefix, then version and type, then the topic: the body starts at byte 38.
  constexpr size_t kBodyAt = 4 + 2 + 32;
  // The originator, seq and round take 42 bytes of the body, then comes one byte of payload length
  // and the 10 payload bytes, 91 bytes in all. The edits below count on this layout.
  const Bytes gossip = encoded(frame(Gossip{peer(1).id, 9, 1, Bytes(10, 1)}));
  const Bytes ihave = encoded(frame(IHave{{{id_of(1), 0}}}));
  const Bytes shuffle = encoded(frame(ShuffleReply{{peer(2)}}));

  struct Case {
    std::string name;
    Bytes bytes;
  };
  std::vector<Case> cases;
  // Works on a copy, so the base frames stay intact for the next case. The size does not change,
  // so the length prefix still fits.
  auto edit = [](Bytes b, size_t at, uint8_t value) {
    b[at] = value;
    return b;
  };
  cases.push_back({"version 2", edit(gossip, 4, 2)});
  cases.push_back({"unknown type 8", edit(gossip, kTypeAt, 8)});
  cases.push_back({"unknown type 0", edit(gossip, kTypeAt, 0)});
  cases.push_back({"zero length", le32(0)});
  // The prefix has to be rewritten after a cut. With the old length the reader would wait for the
  // rest and report no error.
  cases.push_back({"header cut short", with_length(Bytes(gossip.begin(), gossip.begin() + 20))});
  // The cuts leave no body at all, an originator one byte short, 2 of the 10 payload bytes, and a
  // payload missing its last byte.
  for (size_t cut : {kBodyAt, kBodyAt + 31, kBodyAt + 45, gossip.size() - 1}) {
    cases.push_back(
        {"gossip cut at " + std::to_string(cut),
         with_length(Bytes(gossip.begin(), gossip.begin() + static_cast<ptrdiff_t>(cut)))});
  }
  {
    Bytes b = gossip;
    b.push_back(0);
    cases.push_back({"trailing byte", with_length(b)});
  }
  // The payload length claims more than the frame holds, and more than any payload may be.
  {
    Bytes b(gossip.begin(), gossip.begin() + kBodyAt + 42);
    // Reads as 127 + 15 * 128 = 2047 payload bytes, with none following.
    b.insert(b.end(), {0xff, 0x0f});
    cases.push_back({"payload length past the frame", with_length(b)});
    Bytes c(gossip.begin(), gossip.begin() + kBodyAt + 42);
    c.insert(c.end(), {0x81, 0x80, 0x40});  // 1 MiB + 1
    // The claimed bytes are really there, so the frame cannot be refused for running out.
    c.resize(c.size() + kMaxPayload + 1);
    cases.push_back({"payload over its limit", with_length(c)});
    Bytes d(gossip.begin(), gossip.begin() + kBodyAt + 42);
    // Zero written in two bytes where one would do. A plain 0x00 here would make a valid frame
    // with an empty payload, so only the encoding is wrong.
    d.insert(d.end(), {0x80, 0x00});
    cases.push_back({"overlong varint", with_length(d)});
  }
  {
    Bytes b(ihave.begin(), ihave.begin() + kBodyAt);
    b.insert(b.end(), {0x81, 0x20});  // 4097 entries
    cases.push_back({"ihave count over its limit", with_length(b)});
    Bytes c(ihave.begin(), ihave.begin() + kBodyAt);
    c.push_back(2);
    // Skips the old count byte and keeps the single entry, so the second one is missing.
    c.insert(c.end(), ihave.begin() + kBodyAt + 1, ihave.end());
    cases.push_back({"ihave count past the frame", with_length(c)});
  }
  cases.push_back({"shuffle count over its limit", edit(shuffle, kBodyAt, kMaxShufflePeers + 1)});
  cases.push_back({"shuffle count past the frame", edit(shuffle, kBodyAt, 2)});
  {
    Bytes b = shuffle;
    // The address length comes after the count byte and the 32 bytes of the id; the real address
    // has 6 bytes.
    b[kBodyAt + 1 + 32] = 200;  // address length past the frame
    cases.push_back({"address past the frame", b});
  }
  cases.push_back({"flag of 2", edit(encoded(frame(Disconnect{true})), kBodyAt, 2)});
  {
    Bytes b = encoded(frame(Prune{}));
    b.push_back(0);
    cases.push_back({"prune with a body", with_length(b)});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto frames = decode_all(c.bytes);
    ASSERT_FALSE(frames.has_value());
    EXPECT_EQ(frames.error().kind(), ErrorKind::kProtocol);
  }
}

TEST(GossipWire, OversizedLengthIsRefusedBeforeTheBody) {
  FrameReader decoder;
  // Only the four prefix bytes are fed, so the refusal cannot depend on anything in the body.
  auto first = decoder.feed(le32(static_cast<uint32_t>(kMaxFrameSize + 1)));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind(), ErrorKind::kProtocol);
  // Once failed, the decoder takes nothing more, not even a valid frame.
  EXPECT_FALSE(decoder.feed(encoded(frame(Prune{}))).has_value());
}

TEST(GossipWire, StreamCutAnywhereDecodesTheSame) {
  Bytes stream;
  for (const Frame& f : every_kind()) {
    const Bytes b = encoded(f);
    stream.insert(stream.end(), b.begin(), b.end());
  }
  auto at_once = decode_all(stream);
  ASSERT_TRUE(at_once.has_value());
  EXPECT_EQ(*at_once, every_kind());

  FrameReader decoder;
  std::vector<Frame> byte_by_byte;
  for (uint8_t byte : stream) {
    // The span points at the loop variable and is good for this call only, so the reader must copy
    // what it keeps. A partial frame is no error: the call succeeds with no frames until the last
    // byte is in.
    auto frames = decoder.feed(std::span<const uint8_t>(&byte, 1));
    ASSERT_TRUE(frames.has_value());
    for (Frame& f : *frames) byte_by_byte.push_back(std::move(f));
  }
  EXPECT_EQ(byte_by_byte, *at_once);
}

TEST(GossipWire, MessageIdCoversEveryField) {
  TopicId topic{};
  const Gossip base{peer(1).id, 5, 0, Bytes{1, 2, 3}};
  const MessageId id = message_id(topic, base);

  Gossip other_round = base;
  // Each hop raises the round when it forwards, so an id that covered it would make copies of one
  // message look different, and duplicates would go unnoticed.
  other_round.round = 4;
  EXPECT_EQ(message_id(topic, other_round), id) << "the hop count is not part of the message";

  TopicId other_topic{};
  other_topic[0] = 1;
  Gossip other_seq = base;
  other_seq.seq = 6;
  Gossip other_originator = base;
  // Changes one bit in the last byte, which an id made from only part of the originator would
  // miss.
  other_originator.originator[31] ^= 1;
  Gossip other_payload = base;
  other_payload.payload.push_back(4);
  EXPECT_NE(message_id(other_topic, base), id);
  for (const Gossip& g : {other_seq, other_originator, other_payload}) {
    EXPECT_NE(message_id(topic, g), id);
  }
}

}  // namespace
}  // namespace vorel::gossip
