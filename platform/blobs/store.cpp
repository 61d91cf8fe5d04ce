/*
 * Builds two conveniences on the virtual store interface: an import from memory and a reader bound
 * to one blob.
 */
#include "platform/blobs/store.h"

#include <algorithm>

namespace vorel::blobs {

Result<ImportResult> BlobStore::import_bytes(std::span<const uint8_t> bytes, BlobFormat format,
                                             Tagging tagging) {
  return import(
      [bytes](std::span<uint8_t> out) mutable -> Result<size_t> {
        // The captured span shrinks with each call; once empty it yields 0, which ends the import.
        // The bytes must stay alive until then.
        const size_t n = std::min(out.size(), bytes.size());
        std::copy_n(bytes.begin(), n, out.begin());
        bytes = bytes.subspan(n);
        return n;
      },
      format, tagging);
}

BlobReader BlobStore::reader(const Hash& hash) const {
  // Both callbacks copy the hash but keep a bare pointer to the store.
  return {
      [this, hash](uint64_t offset, std::span<uint8_t> out) {
        return read_data(hash, offset, out);
      },
      [this, hash](uint64_t slot, std::span<uint8_t, kParentSize> out) {
        return read_parent(hash, slot, out);
      },
  };
}

}  // namespace vorel::blobs
