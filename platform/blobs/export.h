// Writing a complete stored blob out to a file of the caller's choosing.
//
// The bytes go to a temporary file beside the target, which is synced and then renamed over
// the target, and the directory synced: the target either keeps what it held or holds the whole
// blob, never a part of it under its name. The blob is read a piece at a time, so its size costs
// no memory. Blocking: run it on the blocking pool. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/base/error.h"
#include "platform/blobs/collection.h"
#include "platform/blobs/store.h"

namespace vorel::blobs {

// The bytes written. Errors: kInvalidArgument (the blob is not complete in `store`), kIo (the
// file system's, naming the path).
Result<uint64_t> export_blob(const BlobStore& store, const Hash& hash,
                             const std::filesystem::path& target);

// Writes a collection's `entries` as files under the folder `target` (made when absent), each
// at its name, which may name subfolders with "/". A name is the
// sender's: one that is empty, absolute, or has an empty, "." or ".." part (or a backslash or
// NUL) is refused before anything is written, so that no name reaches outside `target`.
// Returns the bytes written. Errors: as export_blob, and kInvalidArgument for such a name.
Result<uint64_t> export_collection(const BlobStore& store,
                                   std::span<const CollectionEntry> entries,
                                   const std::filesystem::path& target);

}  // namespace vorel::blobs
