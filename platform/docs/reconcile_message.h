// The messages two nodes exchange to reconcile one namespace.
//
// A message is a run of ranges, each closed by its upper bound; a range starts where the previous
// one ended (the first at the start of the order), and whatever follows the last is skipped.
// The empty message (no bytes) ends the exchange.
//
//   range:  bound | u8 mode | payload
//   bound:  u8 1 (+∞)  |  u8 0, author[32], varint key length, key, u8 kind
//   mode 0  Skip         (no payload)
//   mode 1  Fingerprint  fp[32] | varint count
//   mode 2  Items        u8 want_response | varint n | n × entry (entry.h wire form)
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

struct SkipRange {
  bool operator==(const SkipRange&) const = default;
};
struct FingerprintRange {
  Hash fingerprint{};
  uint64_t count = 0;
  bool operator==(const FingerprintRange&) const = default;
};
struct ItemsRange {
  bool want_response = false;
  std::vector<SignedEntry> entries;
  bool operator==(const ItemsRange&) const = default;
};

struct Range {
  Bound upper;
  std::variant<SkipRange, FingerprintRange, ItemsRange> payload;

  bool operator==(const Range&) const = default;
};

using ReconcileMessage = std::vector<Range>;

Bytes encode_message(const ReconcileMessage& message);
Result<ReconcileMessage> decode_message(std::span<const uint8_t> bytes);

}  // namespace vorel::docs
