// The frames of the topic overlay on a connection between two nodes. Each node sends its frames
// on one unidirectional stream of its own; all topics share it.
//
//   frame: u32 LE length of what follows (at most kMaxFrameSize) | u8 version 1 | u8 type |
//          topic[32] | body
//   peer:  endpoint id[32] | u8 n | n bytes of address (opaque here: how to dial the peer)
//
//   type  body
//   1  JOIN            peer (the sender)
//   2  FORWARD_JOIN    peer (the joiner) | u8 ttl
//   3  NEIGHBOR        u8 priority (1 high, 0 low) | peer (the sender)
//   4  NEIGHBOR_REPLY  u8 accepted
//   5  DISCONNECT      u8 alive
//   6  SHUFFLE         peer (the origin) | u8 ttl | u8 n <= 8 | n x peer
//   7  SHUFFLE_REPLY   u8 n <= 8 | n x peer
//   10 GOSSIP          originator[32] | u64 LE seq | u16 LE round | varint n | n bytes payload
//   11 IHAVE           varint n <= kMaxIHaveEntries | n x (id[32] | u16 LE round)
//   12 GRAFT           u8 has_id | [id[32]] | u16 LE round
//   13 PRUNE           (nothing)
//
// Pure functions and a single-threaded decoder value. Decoding errors are kProtocol; nothing is
// allocated from a length before it is checked against the frame that carries it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/length_prefixed.h"

namespace vorel::gossip {

using PeerId = std::array<uint8_t, 32>;
using TopicId = std::array<uint8_t, 32>;
using MessageId = std::array<uint8_t, 32>;

inline constexpr size_t kMaxPayload = 1024 * 1024;
inline constexpr size_t kMaxFrameSize = kMaxPayload + 1024;
inline constexpr size_t kMaxAddress = 255;
inline constexpr size_t kMaxShufflePeers = 8;
inline constexpr size_t kMaxIHaveEntries = 4096;

// A peer as the overlay passes it on: who it is and how to reach it.
struct PeerInfo {
  PeerId id{};
  std::vector<uint8_t> address;  // at most kMaxAddress bytes

  bool operator==(const PeerInfo&) const = default;
};

struct Join {
  PeerInfo peer;
  bool operator==(const Join&) const = default;
};
struct ForwardJoin {
  PeerInfo peer;
  uint8_t ttl = 0;
  bool operator==(const ForwardJoin&) const = default;
};
struct Neighbor {
  bool high_priority = false;
  PeerInfo peer;
  bool operator==(const Neighbor&) const = default;
};
struct NeighborReply {
  bool accepted = false;
  bool operator==(const NeighborReply&) const = default;
};
struct Disconnect {
  bool alive = true;  // false: the sender left the topic and should be forgotten
  bool operator==(const Disconnect&) const = default;
};
struct Shuffle {
  PeerInfo origin;
  uint8_t ttl = 0;
  std::vector<PeerInfo> peers;  // at most kMaxShufflePeers
  bool operator==(const Shuffle&) const = default;
};
struct ShuffleReply {
  std::vector<PeerInfo> peers;  // at most kMaxShufflePeers
  bool operator==(const ShuffleReply&) const = default;
};
struct Gossip {
  PeerId originator{};
  uint64_t seq = 0;
  uint16_t round = 0;
  std::vector<uint8_t> payload;  // at most kMaxPayload
  bool operator==(const Gossip&) const = default;
};
struct IHaveEntry {
  MessageId id{};
  uint16_t round = 0;
  bool operator==(const IHaveEntry&) const = default;
};
struct IHave {
  std::vector<IHaveEntry> entries;  // at most kMaxIHaveEntries
  bool operator==(const IHave&) const = default;
};
struct Graft {
  std::optional<MessageId> id;
  uint16_t round = 0;
  bool operator==(const Graft&) const = default;
};
struct Prune {
  bool operator==(const Prune&) const = default;
};

using Message = std::variant<Join, ForwardJoin, Neighbor, NeighborReply, Disconnect, Shuffle,
                             ShuffleReply, Gossip, IHave, Graft, Prune>;

struct Frame {
  TopicId topic{};
  Message message;
  bool operator==(const Frame&) const = default;
};

// The message id every receiver computes: BLAKE3(topic | originator | u64 LE seq | payload), so
// that no peer can suppress another's message by reusing its id.
MessageId message_id(const TopicId& topic, const Gossip& gossip);

// The frame with its length prefix. Errors (kInvalidArgument): a field over its limit.
[[nodiscard]] Result<std::vector<uint8_t>> encode_frame(const Frame& frame);

// Reads frames from a stream delivered in pieces: what one feed brings is decoded at once, so
// at most one partial frame stays buffered between feeds.
class FrameReader {
 public:
  // Appends `bytes` and decodes every frame they complete, in order. Errors (kProtocol): a
  // length of 0 or over kMaxFrameSize, another version, an unknown type, a body that does not
  // match its type, a count over its limit. After an error the decoder takes nothing more.
  [[nodiscard]] Result<std::vector<Frame>> feed(std::span<const uint8_t> bytes);

 private:
  length_prefixed::Buffer buffer_;
  bool failed_ = false;
};

}  // namespace vorel::gossip
