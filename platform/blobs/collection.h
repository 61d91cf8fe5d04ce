// A collection: named blobs as one hash sequence. Element 0 is the names blob (u32 LE count,
// then per entry a u32 LE length and the UTF-8 name); elements 1..n are the entries' hashes in
// the same order. Keeping the names in a blob of their own leaves the sequence a plain run of
// hashes, so a peer serves and walks it without knowing it is a collection.
//
// Pure functions; any thread.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/blobs/tree.h"

namespace vorel::blobs {

struct CollectionEntry {
  std::string name;  // may be empty; names need not be unique
  Hash hash{};

  bool operator==(const CollectionEntry&) const = default;
};

struct CollectionBlobs {
  std::vector<uint8_t> names;     // the names blob
  std::vector<uint8_t> hash_seq;  // the sequence content: names blob hash, then entry hashes
};

// Errors (kInvalidArgument): a name that is not UTF-8 or longer than 2^32 - 1 bytes, more
// entries than a sequence can name.
[[nodiscard]] Result<CollectionBlobs> build_collection(std::span<const CollectionEntry> entries);

// `sequence` is the parsed hash sequence, `names` the content of the blob its element 0 names.
// Errors (kProtocol): an empty sequence, a names blob that does not hash to element 0, a count
// other than the sequence's entries, a length past the blob's end, a name that is not UTF-8,
// bytes after the last name.
[[nodiscard]] Result<std::vector<CollectionEntry>> parse_collection(
    std::span<const Hash> sequence, std::span<const uint8_t> names);

}  // namespace vorel::blobs
