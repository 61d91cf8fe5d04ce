// What a store keeps a blob for: its hash and how to read it. The format matters to garbage
// collection and to peers, since a hash sequence keeps its children alive and fetches them too.
//
// Value types.
#pragma once

#include <compare>
#include <cstdint>

#include "platform/blobs/tree.h"

namespace vorel::blobs {

enum class BlobFormat : uint8_t { kRaw = 0, kHashSeq = 1 };

struct HashAndFormat {
  Hash hash{};
  BlobFormat format = BlobFormat::kRaw;

  auto operator<=>(const HashAndFormat&) const = default;
};

}  // namespace vorel::blobs
