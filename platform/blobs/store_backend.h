// The narrow half of a blob store: where its rows and bytes live, and none of its rules.
// BackedStore (backed_store.h) keeps the rules once, over one of these: memory (memory_store.cpp)
// or an SQLite database beside a directory of files (file_store_backend.h).
//
// A backend keeps complete blobs, the bytes of downloads in progress (the bookkeeping of which
// is the store's: partial_state.h, saved here when asked), and tags. Durability is its promise:
// whatever it reports written and recorded stays so across a crash, and nothing is recorded
// before the bytes it names are durable.
//
// Thread-safety: reads (const methods, and the reads of the handles below) may come from any
// thread at any time. Every other call comes one at a time: the store makes them under its
// write lock, except stage_import, which may run beside anything. A backend outlives every
// handle it hands out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/base/error.h"
#include "platform/blobs/hash_format.h"
#include "platform/blobs/partial_state.h"
#include "platform/blobs/store.h"
#include "platform/blobs/tag_names.h"
#include "platform/blobs/tree.h"

namespace vorel::blobs {

// A complete blob as its backend found it. A read may fail once the blob is collected.
class CompleteBlob {
 public:
  virtual ~CompleteBlob() = default;

  virtual uint64_t size() const = 0;
  virtual Result<std::vector<uint8_t>> read_all() const = 0;
  // REQUIRES: the range lies inside the blob.
  virtual Status read_data(uint64_t offset, std::span<uint8_t> out) const = 0;
  // REQUIRES: slot + 1 < group_count(size()).
  virtual Status read_parent(uint64_t slot, std::span<uint8_t, kParentSize> out) const = 0;
};

// The bytes of one download in progress. The store decides what is written where; this keeps it.
class PartialBytes {
 public:
  virtual ~PartialBytes() = default;

  virtual Status write_group(uint64_t offset, std::span<const uint8_t> bytes) = 0;
  virtual Status write_parent(uint64_t slot, std::span<const uint8_t, kParentSize> node) = 0;
  // The size is verified now: whatever lies past a blob of `size` bytes goes.
  virtual Status cut_to(uint64_t size) = 0;
  // Makes every byte written so far durable, then records `state` as what the download holds.
  virtual Status record(const PartialState& state) = 0;
  // Makes every byte durable, then turns the download into a complete blob of `size` bytes.
  virtual Status complete(uint64_t size) = 0;

  // REQUIRES: every byte read was written.
  virtual Status read_data(uint64_t offset, std::span<uint8_t> out) const = 0;
  virtual Status read_parent(uint64_t slot, std::span<uint8_t, kParentSize> out) const = 0;
};

// A blob read from an import's source into the backend, seen by no one yet. Dropped without
// a commit, it leaves no trace.
class StagedImport {
 public:
  virtual ~StagedImport() = default;

  virtual const Hash& hash() const = 0;
  virtual uint64_t size() const = 0;
  // In one durable step: the blob becomes complete (unless a complete blob of its hash is there
  // already) and `tag`, unless empty, names it. `replaces_partial`: a download of this hash is
  // in progress; its bytes give way to these, which can only be the same.
  virtual Status commit(BlobFormat format, const TagName& tag, bool replaces_partial) = 0;
};

// A download found by a backend that was opened again.
struct RecoveredPartial {
  Hash hash;
  PartialState state;
  std::unique_ptr<PartialBytes> bytes;
};

class StoreBackend {
 public:
  virtual ~StoreBackend() = default;

  // The size of the complete blob of `hash`; none when there is none.
  virtual Result<std::optional<uint64_t>> complete_size(const Hash& hash) const = 0;
  // Null when there is no complete blob of `hash`.
  virtual Result<std::unique_ptr<CompleteBlob>> find_complete(const Hash& hash) const = 0;
  // Every blob held, complete or partial, in hash order.
  virtual Result<std::vector<Hash>> blob_hashes() const = 0;

  // Reads `source` to its end. Errors: the source's, a blob larger than 2^48 bytes, the
  // backend's own.
  virtual Result<std::unique_ptr<StagedImport>> stage_import(const ByteSource& source) = 0;
  // Starts keeping a download of `hash`, recorded under its claimed size and no groups.
  virtual Result<std::unique_ptr<PartialBytes>> begin_partial(const Hash& hash,
                                                              uint64_t claimed_size) = 0;
  // Deletes these blobs, complete or partial, in one step. Handles to their bytes stay
  // valid until dropped.
  virtual Status erase_blobs(std::span<const Hash> hashes) = 0;
  // Makes everything committed durable in the backend's own files (a checkpoint).
  virtual Status checkpoint() = 0;

  // Tag names are in bytewise order; `to` none reaches the end.
  virtual Status put_tag(const TagName& name, const HashAndFormat& value) = 0;
  virtual Result<std::optional<HashAndFormat>> find_tag(const TagName& name) const = 0;
  // Whether there was such a tag.
  virtual Result<bool> erase_tag(const TagName& name) = 0;
  virtual Result<std::vector<Tag>> tags_in(const TagName& from,
                                           const std::optional<TagName>& to) const = 0;
  // How many were deleted.
  virtual Result<uint64_t> erase_tags_in(const TagName& from, const std::optional<TagName>& to) = 0;
};

}  // namespace vorel::blobs
