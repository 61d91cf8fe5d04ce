// The signed address records a relay keeps for lookup: in memory, at most `max_records` of them,
// each dropped when it expires. A record is stored only when it is its publisher's own, its
// signature verifies, it has not expired, it expires at most kMaxRecordLifetime ahead, and it is
// newer than the one stored for its id. At the bound, a record of a new id is refused (the ids
// already stored may still be updated).
//
// Time is passed in as microseconds since the Unix epoch. Not thread-safe; owned by the core.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/relay/frame.h"

namespace vorel::relay {

inline constexpr uint64_t kMaxRecordLifetimeUs = 24ull * 3600 * 1'000'000;

struct PublishRefusal {
  enum class Kind { kInvalid, kNotOwnId, kExpired, kTooLongLived, kNotNewer, kStoreFull };
  Kind kind;
  std::string reason;  // the text the publisher gets back
};

class RecordStore {
 public:
  explicit RecordStore(size_t max_records) : max_records_(max_records) {}

  // Stores the encoded record `bytes` published by the client authenticated as `publisher`.
  std::optional<PublishRefusal> publish(const PeerId& publisher, std::span<const uint8_t> bytes,
                                        uint64_t now_us);
  // The encoded record of `id`, unless none is stored or it expired by `now_us`.
  const std::vector<uint8_t>* lookup(const PeerId& id, uint64_t now_us) const;
  // Drops the records expired by `now_us`; returns how many.
  size_t expire(uint64_t now_us);
  // The earliest expiry of a stored record.
  std::optional<uint64_t> next_expiry() const;
  size_t size() const { return records_.size(); }

 private:
  struct Stored {
    uint64_t timestamp_us;
    uint64_t expires_us;
    std::vector<uint8_t> bytes;
  };

  size_t max_records_;
  std::map<PeerId, Stored> records_;
  std::set<std::pair<uint64_t, PeerId>> by_expiry_;
};

}  // namespace vorel::relay
