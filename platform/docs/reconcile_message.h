// The messages two nodes exchange to reconcile one namespace.
//
// A message is a run of ranges, each closed by its upper bound; a range starts where the previous
// one ended (the first at the start of the order), and whatever follows the last is skipped.
// The empty message (no bytes) ends the exchange.
//
//   range:  bound | u8 mode | payload
//   bound:  u8 1 (+∞)  |  u8 flags, author[32] unless flag 2, varint key length, key
//           flag 2: the author of the previous bound (of Position{} for the first)
//           flag 4: kind tombstone, else value; no other bits
//   id:     the first `id size` bytes of an item hash, id size in [4, 32]
//   mode 0  Skip         (no payload)
//   mode 1  Fingerprint  fp[12] | varint count          (the first 12 bytes of the XOR)
//   mode 2  Ids          u8 id size | varint n | n × id
//   mode 3  Answer       u8 id size | varint n | n × id (wanted) | varint m | m × entry
//   mode 4  Deliver      varint n | n × entry | fp[12] | varint count (of the sender's range)
//   entry:  entry.h wire form
//
// Upper bounds must rise strictly, and nothing may follow +∞.
//
// Pure functions; any thread. Decoding errors are kProtocol, and nothing is allocated from a
// count or length before it is checked against the bytes that are present.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "platform/base/error.h"
#include "platform/docs/entry.h"
#include "platform/docs/position.h"

namespace vorel::docs {

inline constexpr size_t kMaxMessageSize = 64 * 1024 * 1024;
// Enough against chance agreement; the XOR of item hashes is no defence against a chosen set at
// any width.
inline constexpr size_t kFingerprintSize = 12;
inline constexpr size_t kMinIdSize = 4;
inline constexpr size_t kMaxIdSize = 32;

// Hashes and fingerprints keep only what travels; the rest is zero.
Hash truncated(const Hash& hash, size_t size);

struct SkipRange {
  bool operator==(const SkipRange&) const = default;
};
struct FingerprintRange {
  Hash fingerprint{};
  uint64_t count = 0;
  bool operator==(const FingerprintRange&) const = default;
};
// The sender's items of the range, for the peer to answer with what the sender lacks and to ask
// for what it lacks itself.
struct IdsRange {
  uint8_t id_size = kMaxIdSize;
  std::vector<Hash> ids;
  bool operator==(const IdsRange&) const = default;
};
struct AnswerRange {
  uint8_t id_size = kMaxIdSize;
  std::vector<Hash> wanted;
  std::vector<SignedEntry> entries;
  bool operator==(const AnswerRange&) const = default;
};
// The entries asked for, and what the sender's range holds once the exchange is done, so that
// ids that agreed by chance are caught.
struct DeliverRange {
  std::vector<SignedEntry> entries;
  Hash fingerprint{};
  uint64_t count = 0;
  bool operator==(const DeliverRange&) const = default;
};

struct Range {
  Bound upper;
  std::variant<SkipRange, FingerprintRange, IdsRange, AnswerRange, DeliverRange> payload;

  bool operator==(const Range&) const = default;
};

using ReconcileMessage = std::vector<Range>;

Bytes encode_message(const ReconcileMessage& message);
Result<ReconcileMessage> decode_message(std::span<const uint8_t> bytes);

}  // namespace vorel::docs
