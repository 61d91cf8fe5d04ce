// Signed address records: what a node publishes on its home relay so that others can find it by
// id alone, and what a lookup returns. A record names its id, its home relay URL, its direct
// addresses, when it was made and when it expires, and is signed with the id's Ed25519 key.
//
// Layout (big-endian): id[32], timestamp_us u64, expires_us u64 (both microseconds since the Unix
// epoch), relay URL (u16 length, UTF-8), address count u8, each address (u8 length, "ip:port"
// text), signature[64] over "vorel-relay/1 record" followed by every byte before it.
//
// Values; pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/relay/frame.h"

namespace vorel::relay {

inline constexpr size_t kMaxRecordSize = 1024;
inline constexpr size_t kMaxRecordAddresses = 16;
inline constexpr size_t kMaxRecordUrl = 255;

struct AddressRecord {
  PeerId id{};
  uint64_t timestamp_us = 0;
  uint64_t expires_us = 0;
  std::string relay_url;
  std::vector<std::string> direct_addresses;
  Signature signature{};
};

// Fills `signature` from `secret` (the id's 32-byte Ed25519 seed) and returns the encoded record.
// Errors (kInvalidArgument): more than kMaxRecordAddresses addresses, a URL or address too long.
Result<std::vector<uint8_t>> sign_record(AddressRecord& record,
                                         const std::array<uint8_t, 32>& secret);
// The encoding of a record as it stands (signature included).
std::vector<uint8_t> encode_record(const AddressRecord& record);
// Parses and checks the signature. Errors (kProtocol): bad layout, trailing bytes, more than
// kMaxRecordSize bytes, a signature that does not verify.
Result<AddressRecord> decode_verified_record(std::span<const uint8_t> bytes);

}  // namespace vorel::relay
