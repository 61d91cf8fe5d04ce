/*
 * Keeps records in a map by id and, beside it, a set ordered by expiry. The two must hold the same
 * records: publish updates both, and expire takes the earliest entries from the set and erases
 * their ids from the map.
 */
#include "relay/record_store.h"

#include "platform/relay/address_record.h"

namespace vorel::relay {

std::optional<PublishRefusal> RecordStore::publish(const PeerId& publisher,
                                                   std::span<const uint8_t> bytes,
                                                   uint64_t now_us) {
  using Kind = PublishRefusal::Kind;
  auto record = decode_verified_record(bytes);
  if (!record) return PublishRefusal{Kind::kInvalid, "invalid record: " + record.error().display()};
  if (record->id != publisher) {
    return PublishRefusal{Kind::kNotOwnId, "the record is not of the publishing client's id"};
  }
  if (record->expires_us <= now_us) {
    return PublishRefusal{Kind::kExpired, "the record has expired"};
  }
  // The check above has made sure that the expiry lies ahead of now_us, so this unsigned
  // difference cannot wrap.
  if (record->expires_us - now_us > kMaxRecordLifetimeUs) {
    return PublishRefusal{Kind::kTooLongLived, "the record expires more than 24 h ahead"};
  }
  auto found = records_.find(record->id);
  if (found != records_.end()) {
    if (record->timestamp_us <= found->second.timestamp_us) {
      return PublishRefusal{Kind::kNotNewer, "the record is not newer than the one stored"};
    }
    // The set entry is found by the old expiry, so it must go before the stored record is
    // overwritten. Left behind, it would later make expire drop the newer record.
    by_expiry_.erase({found->second.expires_us, found->first});
    found->second = Stored{record->timestamp_us, record->expires_us,
                           std::vector<uint8_t>(bytes.begin(), bytes.end())};
  } else {
    // Expired records count towards the bound until expire removes them.
    if (records_.size() >= max_records_) {
      return PublishRefusal{Kind::kStoreFull, "the relay's record store is full"};
    }
    found = records_
                .emplace(record->id, Stored{record->timestamp_us, record->expires_us,
                                            std::vector<uint8_t>(bytes.begin(), bytes.end())})
                .first;
  }
  by_expiry_.emplace(record->expires_us, record->id);
  return std::nullopt;
}

// The pointer leads into the map and holds until that record is replaced or dropped. Expiry is
// checked here too, so a record is not served between its expiry and the next expire.
const std::vector<uint8_t>* RecordStore::lookup(const PeerId& id, uint64_t now_us) const {
  auto found = records_.find(id);
  if (found == records_.end() || found->second.expires_us <= now_us) return nullptr;
  return &found->second.bytes;
}

size_t RecordStore::expire(uint64_t now_us) {
  size_t dropped = 0;
  while (!by_expiry_.empty() && by_expiry_.begin()->first <= now_us) {
    records_.erase(by_expiry_.begin()->second);
    by_expiry_.erase(by_expiry_.begin());
    ++dropped;
  }
  return dropped;
}

std::optional<uint64_t> RecordStore::next_expiry() const {
  if (by_expiry_.empty()) return std::nullopt;
  return by_expiry_.begin()->first;
}

}  // namespace vorel::relay
