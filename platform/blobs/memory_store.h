// The blob store held in memory: for tests, and for nodes that keep nothing across runs. The
// store's rules are BackedStore's; its backend keeps each blob's bytes and the tags in maps.
//
// Thread-safe: as BackedStore; the backend's maps and bytes are behind one mutex of their own.
#pragma once

#include "platform/blobs/backed_store.h"

namespace vorel::blobs {

class MemoryStore final : public BackedStore {
 public:
  MemoryStore();
};

}  // namespace vorel::blobs
