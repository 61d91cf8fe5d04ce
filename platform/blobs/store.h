// A content-addressed blob store: complete blobs imported here, partial blobs growing from
// verified downloads, tags naming what to keep, and garbage collection of everything else.
//
// A blob's state is the set of groups present, its size and whether that size is verified. Only
// verified pieces may be stored (decode.h hands out nothing else), so whatever is present can be
// served again. Complete means the size is verified and every group is present.
//
// Implementations are thread-safe; calls are synchronous.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "platform/base/error.h"
#include "platform/blobs/encode.h"
#include "platform/blobs/hash_format.h"
#include "platform/blobs/range_set.h"
#include "platform/blobs/tag_names.h"
#include "platform/blobs/temp_tag.h"
#include "platform/blobs/tree.h"
#include "platform/blobs/watchers.h"

namespace vorel::blobs {

struct Tag {
  TagName name;
  HashAndFormat value;

  bool operator==(const Tag&) const = default;
};

enum class BlobState : uint8_t { kNotFound, kPartial, kComplete };

struct BlobStatus {
  BlobState state = BlobState::kNotFound;
  // Complete: the size. Partial: the verified size, else the size last claimed, else none.
  std::optional<uint64_t> size;
  bool size_verified = false;

  bool operator==(const BlobStatus&) const = default;
};

// Whether an import gets a tag of its own: an add does; the parts of a collection are kept by
// the collection's tag instead, and only the temporary tag holds them until it is set.
enum class Tagging : uint8_t { kAutomatic, kTemporaryOnly };

struct ImportResult {
  Hash hash{};
  uint64_t size = 0;
  TagName tag;  // the automatic tag made for this import; empty with kTemporaryOnly
  TempTag temp_tag;
};

// Fills the buffer's front and returns how many bytes it wrote; 0 at the end.
using ByteSource = std::function<Result<size_t>(std::span<uint8_t>)>;

class BlobStore {
 public:
  virtual ~BlobStore() = default;

  // Makes everything committed so far durable in the store's files (a checkpoint); nothing to do
  // for a store in memory. Errors: the file system's.
  virtual Status sync() { return {}; }

  // Calls `on_change` after each change the store commits to `hash` (an import, a size, a
  // group), until the returned watch is dropped; see watchers.h.
  [[nodiscard]] BlobWatch watch(const Hash& hash, std::function<void()> on_change) const {
    return watchers_->watch(hash, std::move(on_change));
  }

  // Imports everything `source` yields as one complete blob, tags it as `tagging` says and
  // returns a temporary tag taken before the blob could be collected.
  virtual Result<ImportResult> import(const ByteSource& source, BlobFormat format,
                                      Tagging tagging) = 0;
  Result<ImportResult> import(const ByteSource& source, BlobFormat format) {
    return import(source, format, Tagging::kAutomatic);
  }
  Result<ImportResult> import_bytes(std::span<const uint8_t> bytes,
                                    BlobFormat format = BlobFormat::kRaw,
                                    Tagging tagging = Tagging::kAutomatic);

  // Errors (kInvalidArgument): the blob is not complete.
  virtual Result<std::vector<uint8_t>> read_all(const Hash& hash) const = 0;
  // Errors (kInvalidArgument): a byte of an absent group, or past the blob's end.
  virtual Status read_data(const Hash& hash, uint64_t offset, std::span<uint8_t> out) const = 0;
  // Errors (kInvalidArgument): a parent not stored.
  virtual Status read_parent(const Hash& hash, uint64_t slot,
                             std::span<uint8_t, kParentSize> out) const = 0;
  // The encoder's view of one blob; the store must outlive it.
  BlobReader reader(const Hash& hash) const;

  virtual BlobStatus status(const Hash& hash) const = 0;
  // The bytes of the present groups.
  virtual uint64_t local_bytes(const Hash& hash) const = 0;
  virtual RangeSet present_groups(const Hash& hash) const = 0;

  // Starts a download, or resumes one, under the sender's unverified size; a verified size is
  // kept whatever is claimed. Nothing happens to a complete blob.
  virtual Status begin_partial(const Hash& hash, uint64_t claimed_size) = 0;
  virtual Status put_parent(const Hash& hash, uint64_t slot,
                            std::span<const uint8_t, kParentSize> node) = 0;
  // `last` says the decoder verified this group as the blob's last, which verifies the size.
  // Errors (kInvalidArgument): no partial blob, or a short group that is not the last.
  virtual Status put_group(const Hash& hash, uint64_t group, std::span<const uint8_t> bytes,
                           bool last) = 0;

  // Keeps a blob from collection, e.g. during its download.
  virtual TempTag protect(const HashAndFormat& value) = 0;

  // Tags are what keeps a blob: a tag write that fails says so (the file system's error).
  virtual Status set_tag(const TagName& name, const HashAndFormat& value) = 0;
  virtual Result<std::optional<HashAndFormat>> get_tag(const TagName& name) const = 0;
  // Whether there was such a tag.
  virtual Result<bool> delete_tag(const TagName& name) = 0;
  // In bytewise name order.
  virtual Result<std::vector<Tag>> list_tags(const TagName& prefix) const = 0;
  // How many were deleted.
  virtual Result<uint64_t> delete_tags(const TagName& prefix) = 0;
  virtual Result<std::vector<Tag>> list_hash_seqs() const = 0;

  // Deletes every blob not reachable from a tag, a live temporary tag or `keep`; a hash
  // sequence reaches the children named in those of its groups that are present. Returns the
  // deleted hashes.
  virtual Result<std::vector<Hash>> collect_garbage(std::span<const Hash> keep) = 0;

 protected:
  // Implementations call this after each committed change to `hash`, outside their own locks.
  void notify_changed(const Hash& hash) const { watchers_->notify(hash); }

 private:
  std::shared_ptr<BlobWatchers> watchers_ = BlobWatchers::create();
};

}  // namespace vorel::blobs
