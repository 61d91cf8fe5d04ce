// A hash sequence: a blob whose content is a run of 32-byte hashes, each naming another blob (a
// child). Its format says "fetch these too", so one request can pull a whole set of blobs.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/base/error.h"
#include "platform/blobs/tree.h"

namespace vorel::blobs {

// Bounds what a single request may make a server walk and what a client keeps per download.
inline constexpr uint64_t kMaxChildren = uint64_t{1} << 20;

// Errors (kInvalidArgument): more than kMaxChildren hashes.
[[nodiscard]] Result<std::vector<uint8_t>> encode_hash_seq(std::span<const Hash> hashes);

// Errors (kProtocol): a length that is not a whole number of hashes, more than kMaxChildren.
[[nodiscard]] Result<std::vector<Hash>> parse_hash_seq(std::span<const uint8_t> content);

}  // namespace vorel::blobs
