/*
 * Turns overlay frames into length-prefixed bytes and back. encode_frame leaves room for the
 * prefix, writes version, type and topic, lets BodyWriter append the body of the variant's current
 * alternative, and fills in the length last. FrameReader::feed goes the other way: it buffers
 * stream bytes, cuts out complete bodies and gives each to decode_frame, which reads the header
 * and leaves the rest to read_body. BodyWriter and read_body must agree field by field, because a
 * frame carries no description of its layout. A broken limit is kInvalidArgument when writing and
 * kProtocol when reading.
 */
#include "platform/gossip/wire.h"

#include <blake3.h>

#include <cstring>
#include <string>

#include "platform/base/byte_codec.h"
#include "platform/base/try.h"

namespace vorel::gossip {
namespace {

constexpr uint8_t kVersion = 1;
constexpr size_t kPrefixSize = length_prefixed::kPrefixSize;

// These values go on the wire and are independent of the order of alternatives in Message. 8 and 9
// are not assigned, so read_body rejects them as unknown.
enum Type : uint8_t {
  kJoin = 1,
  kForwardJoin = 2,
  kNeighbor = 3,
  kNeighborReply = 4,
  kDisconnect = 5,
  kShuffle = 6,
  kShuffleReply = 7,
  kGossip = 10,
  kIHave = 11,
  kGraft = 12,
  kPrune = 13,
};

using byte_codec::put_bytes;
using byte_codec::put_varint;

void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  byte_codec::put_uint<std::endian::little>(out, v);
}

void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  byte_codec::put_uint<std::endian::little>(out, v);
}

// The size check comes before the first write and keeps the length within its single byte, whose
// maximum is also 255. A peer with a 3-byte address takes 32 + 1 + 3 = 36 bytes.
Status put_peer(std::vector<uint8_t>& out, const PeerInfo& peer) {
  if (peer.address.size() > kMaxAddress) {
    return fail(Error::invalid_argument("gossip: peer address over " + std::to_string(kMaxAddress) +
                                        " bytes"));
  }
  put_bytes(out, peer.id);
  out.push_back(static_cast<uint8_t>(peer.address.size()));
  put_bytes(out, peer.address);
  return {};
}

Status put_peers(std::vector<uint8_t>& out, const std::vector<PeerInfo>& peers) {
  if (peers.size() > kMaxShufflePeers) {
    return fail(Error::invalid_argument("gossip: more than " + std::to_string(kMaxShufflePeers) +
                                        " peers in a shuffle"));
  }
  out.push_back(static_cast<uint8_t>(peers.size()));
  for (const PeerInfo& peer : peers) VOREL_TRY_STATUS(put_peer(out, peer));
  return {};
}

// Holds a reference, so the temporary that encode_frame passes to std::visit appends to the
// caller's buffer. An overload that fails may leave part of a body behind; encode_frame then
// returns the error and drops the buffer. A new alternative in Message needs an overload here, or
// the visit does not compile.
struct BodyWriter {
  std::vector<uint8_t>& out;

  Status operator()(const Join& m) { return put_peer(out, m.peer); }
  Status operator()(const ForwardJoin& m) {
    VOREL_TRY_STATUS(put_peer(out, m.peer));
    out.push_back(m.ttl);
    return {};
  }
  Status operator()(const Neighbor& m) {
    out.push_back(m.high_priority ? 1 : 0);
    return put_peer(out, m.peer);
  }
  Status operator()(const NeighborReply& m) {
    out.push_back(m.accepted ? 1 : 0);
    return {};
  }
  Status operator()(const Disconnect& m) {
    out.push_back(m.alive ? 1 : 0);
    return {};
  }
  Status operator()(const Shuffle& m) {
    VOREL_TRY_STATUS(put_peer(out, m.origin));
    out.push_back(m.ttl);
    return put_peers(out, m.peers);
  }
  Status operator()(const ShuffleReply& m) { return put_peers(out, m.peers); }
  Status operator()(const Gossip& m) {
    if (m.payload.size() > kMaxPayload) {
      return fail(Error::invalid_argument("gossip: payload over " + std::to_string(kMaxPayload) +
                                          " bytes"));
    }
    put_bytes(out, m.originator);
    put_u64(out, m.seq);
    put_u16(out, m.round);
    put_varint(out, m.payload.size());
    put_bytes(out, m.payload);
    return {};
  }
  Status operator()(const IHave& m) {
    if (m.entries.size() > kMaxIHaveEntries) {
      return fail(Error::invalid_argument("gossip: more than " + std::to_string(kMaxIHaveEntries) +
                                          " IHAVE entries"));
    }
    put_varint(out, m.entries.size());
    for (const IHaveEntry& entry : m.entries) {
      put_bytes(out, entry.id);
      put_u16(out, entry.round);
    }
    return {};
  }
  Status operator()(const Graft& m) {
    // The flag tells the reader whether 32 id bytes follow: the body is 3 bytes without an id and
    // 35 with one.
    out.push_back(m.id ? 1 : 0);
    if (m.id) put_bytes(out, *m.id);
    put_u16(out, m.round);
    return {};
  }
  Status operator()(const Prune&) { return {}; }
};

// The table is indexed by the variant's position, so its order must follow the alternatives of
// Message: Gossip is at index 7 and maps to 10. The static_assert catches a missing entry but not
// two swapped ones.
constexpr uint8_t type_of(const Message& message) {
  constexpr uint8_t kTypes[] = {kJoin,       kForwardJoin, kNeighbor,     kNeighborReply,
                                kDisconnect, kShuffle,     kShuffleReply, kGossip,
                                kIHave,      kGraft,       kPrune};
  static_assert(std::size(kTypes) == std::variant_size_v<Message>);
  return kTypes[message.index()];
}

// Reads a frame body; every read is checked against what is left of it.
class Reader : public byte_codec::Reader<std::endian::little> {
 public:
  explicit Reader(std::span<const uint8_t> in)
      : byte_codec::Reader<std::endian::little>(in, "gossip", "truncated frame") {}

  // Only 0 and 1 are accepted, so a bool has exactly one form on the wire.
  Result<bool> flag() {
    VOREL_TRY(uint8_t v, u8());
    if (v > 1) return fail(Error::protocol("gossip: a flag other than 0 or 1"));
    return v == 1;
  }
  Result<PeerInfo> peer() {
    PeerInfo peer;
    VOREL_TRY(peer.id, array<32>());
    VOREL_TRY(uint8_t n, u8());
    // No limit check is needed here: a one-byte length cannot exceed kMaxAddress.
    VOREL_TRY(peer.address, bytes(n));
    return peer;
  }
  Result<std::vector<PeerInfo>> peers() {
    VOREL_TRY(uint8_t n, u8());
    if (n > kMaxShufflePeers) return fail(Error::protocol("gossip: too many shuffle peers"));
    std::vector<PeerInfo> out;
    out.reserve(n);
    for (uint8_t i = 0; i < n; ++i) {
      VOREL_TRY(PeerInfo peer, this->peer());
      out.push_back(std::move(peer));
    }
    return out;
  }
};

// Reads the fields in the order BodyWriter wrote them. It takes the raw byte because the peer may
// send a value outside Type, and it does not look for leftover bytes; decode_frame does that for
// all types.
Result<Message> read_body(uint8_t type, Reader& r) {
  switch (type) {
    case kJoin: {
      VOREL_TRY(PeerInfo peer, r.peer());
      return Join{std::move(peer)};
    }
    case kForwardJoin: {
      VOREL_TRY(PeerInfo peer, r.peer());
      VOREL_TRY(uint8_t ttl, r.u8());
      return ForwardJoin{std::move(peer), ttl};
    }
    case kNeighbor: {
      VOREL_TRY(bool high, r.flag());
      VOREL_TRY(PeerInfo peer, r.peer());
      return Neighbor{high, std::move(peer)};
    }
    case kNeighborReply: {
      VOREL_TRY(bool accepted, r.flag());
      return NeighborReply{accepted};
    }
    case kDisconnect: {
      VOREL_TRY(bool alive, r.flag());
      return Disconnect{alive};
    }
    case kShuffle: {
      Shuffle m;
      VOREL_TRY(m.origin, r.peer());
      VOREL_TRY(m.ttl, r.u8());
      VOREL_TRY(m.peers, r.peers());
      return m;
    }
    case kShuffleReply: {
      VOREL_TRY(std::vector<PeerInfo> peers, r.peers());
      return ShuffleReply{std::move(peers)};
    }
    case kGossip: {
      Gossip m;
      VOREL_TRY(m.originator, r.array<32>());
      VOREL_TRY(m.seq, r.u64());
      VOREL_TRY(m.round, r.u16());
      VOREL_TRY(uint64_t n, r.varint());
      // The frame limit is 1024 bytes above kMaxPayload, so by itself it would let a slightly
      // oversized payload through.
      if (n > kMaxPayload) return fail(Error::protocol("gossip: payload over its limit"));
      VOREL_TRY(m.payload, r.bytes(n));
      return m;
    }
    case kIHave: {
      VOREL_TRY(uint64_t n, r.varint());
      constexpr size_t kEntrySize = 32 + 2;
      if (n > kMaxIHaveEntries) return fail(Error::protocol("gossip: too many IHAVE entries"));
      // The count limit above has to come first: with n at most 4096 the product is at most 139264
      // and cannot overflow. This check then keeps reserve from allocating for entries the frame
      // does not hold; 3 entries need 102 bytes, so with 100 left the frame is refused.
      if (n * kEntrySize > r.left()) return fail(Error::protocol("gossip: truncated frame"));
      IHave m;
      m.entries.reserve(static_cast<size_t>(n));
      for (uint64_t i = 0; i < n; ++i) {
        IHaveEntry entry;
        VOREL_TRY(entry.id, r.array<32>());
        VOREL_TRY(entry.round, r.u16());
        m.entries.push_back(entry);
      }
      return m;
    }
    case kGraft: {
      Graft m;
      VOREL_TRY(bool has_id, r.flag());
      if (has_id) {
        VOREL_TRY(MessageId id, r.array<32>());
        m.id = id;
      }
      VOREL_TRY(m.round, r.u16());
      return m;
    }
    case kPrune:
      return Prune{};
    default:
      return fail(Error::protocol("gossip: unknown frame type " + std::to_string(type)));
  }
}

// Takes a body without its length prefix. The version is checked before anything else is read,
// since another version may lay out the rest differently.
Result<Frame> decode_frame(std::span<const uint8_t> body) {
  Reader r(body);
  VOREL_TRY(uint8_t version, r.u8());
  if (version != kVersion) {
    return fail(Error::protocol("gossip: frame version " + std::to_string(version)));
  }
  VOREL_TRY(uint8_t type, r.u8());
  Frame frame;
  VOREL_TRY(frame.topic, r.array<32>());
  VOREL_TRY(frame.message, read_body(type, r));
  if (r.left() != 0) return fail(Error::protocol("gossip: bytes after the frame's body"));
  return frame;
}

}  // namespace

// The round is not hashed, so copies of a message that differ only in round have the same id.
MessageId message_id(const TopicId& topic, const Gossip& gossip) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, topic.data(), topic.size());
  blake3_hasher_update(&hasher, gossip.originator.data(), gossip.originator.size());
  // The number is hashed in its little-endian wire form, not as it lies in memory, so hosts of
  // either byte order get the same id.
  std::vector<uint8_t> seq;
  put_u64(seq, gossip.seq);
  blake3_hasher_update(&hasher, seq.data(), seq.size());
  // The fields before the payload have fixed sizes, 72 bytes together, so the payload needs no
  // length in front of it to keep the hash input unambiguous.
  blake3_hasher_update(&hasher, gossip.payload.data(), gossip.payload.size());
  MessageId id;
  blake3_hasher_finalize(&hasher, id.data(), id.size());
  return id;
}

Result<std::vector<uint8_t>> encode_frame(const Frame& frame) {
  // The prefix starts as zeros because the length is known only after the body is written.
  std::vector<uint8_t> out(kPrefixSize, 0);
  out.push_back(kVersion);
  out.push_back(type_of(frame.message));
  put_bytes(out, frame.topic);
  VOREL_TRY_STATUS(std::visit(BodyWriter{out}, frame.message));
  const size_t length = out.size() - kPrefixSize;
  // The prefix does not count towards the length. This test must stay ahead of the narrowing to 32
  // bits.
  if (length > kMaxFrameSize) return fail(Error::invalid_argument("gossip: frame too large"));
  length_prefixed::put_length(std::span(out).first<kPrefixSize>(), static_cast<uint32_t>(length));
  return out;
}

// A failure is final because the start of the next frame can no longer be relied on. Frames
// decoded earlier in the same call are not returned with the error.
Result<std::vector<Frame>> FrameReader::feed(std::span<const uint8_t> bytes) {
  if (failed_) return fail(Error::protocol("gossip: the frame stream already failed"));
  std::vector<Frame> frames;
  auto failure = [this](Error error) {
    failed_ = true;
    buffer_ = {};
    return fail(std::move(error));
  };
  buffer_.push(bytes);
  for (;;) {
    // There are three outcomes: an error for a length that is not allowed, an empty optional when
    // the next frame is still incomplete, or one whole body. The loop goes on until the second, so
    // several frames arriving together are all decoded.
    auto body = buffer_.next(static_cast<uint32_t>(kMaxFrameSize));
    if (!body) {
      return failure(Error::protocol("gossip: frame length " + std::to_string(body.error().length)));
    }
    if (!*body) break;
    auto frame = decode_frame(**body);
    if (!frame) return failure(std::move(frame).error());
    frames.push_back(std::move(*frame));
  }
  return frames;
}

}  // namespace vorel::gossip
