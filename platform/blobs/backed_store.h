// A blob store's rules, kept once over a backend that holds its rows and bytes
// (store_backend.h): tags and their bytewise prefixes, temporary tags taken before an import is
// visible, what garbage collection marks, and the bookkeeping of each download (partial_state.h)
// with how often it is made durable. MemoryStore and FileStore are this over their backends.
//
// Thread-safe: one write lock serialises every change, so that a collection never falls between
// an import's temporary tag and its commit. The downloads' bookkeeping has a lock of its own,
// taken after the write lock, that reads take instead, so a read never waits behind a write's
// sync. Backend reads take neither.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/blobs/partial_state.h"
#include "platform/blobs/store.h"
#include "platform/blobs/store_backend.h"

namespace vorel::blobs {

class BackedStore : public BlobStore {
 public:
  // Records what each download holds, as sync() does; errors are lost with the store.
  ~BackedStore() override;

  Status sync() override;

  using BlobStore::import;
  Result<ImportResult> import(const ByteSource& source, BlobFormat format,
                              Tagging tagging) override;

  Result<std::vector<uint8_t>> read_all(const Hash& hash) const override;
  Status read_data(const Hash& hash, uint64_t offset, std::span<uint8_t> out) const override;
  Status read_parent(const Hash& hash, uint64_t slot,
                     std::span<uint8_t, kParentSize> out) const override;

  BlobStatus status(const Hash& hash) const override;
  uint64_t local_bytes(const Hash& hash) const override;
  RangeSet present_groups(const Hash& hash) const override;

  Status begin_partial(const Hash& hash, uint64_t claimed_size) override;
  Status put_parent(const Hash& hash, uint64_t slot,
                    std::span<const uint8_t, kParentSize> node) override;
  Status put_group(const Hash& hash, uint64_t group, std::span<const uint8_t> bytes,
                   bool last) override;

  TempTag protect(const HashAndFormat& value) override;

  Status set_tag(const TagName& name, const HashAndFormat& value) override;
  Result<std::optional<HashAndFormat>> get_tag(const TagName& name) const override;
  Result<bool> delete_tag(const TagName& name) override;
  Result<std::vector<Tag>> list_tags(const TagName& prefix) const override;
  Result<uint64_t> delete_tags(const TagName& prefix) override;
  Result<std::vector<Tag>> list_hash_seqs() const override;

  Result<std::vector<Hash>> collect_garbage(std::span<const Hash> keep) override;

 protected:
  explicit BackedStore(std::unique_ptr<StoreBackend> backend);

  // Takes over the downloads a backend found when it was opened again, and completes those
  // that had every group.
  Status adopt(std::vector<RecoveredPartial> partials);

 private:
  // A download in progress. `state` is what this process stored; the backend holds it only
  // as of the last flush.
  struct Download {
    PartialState state;
    std::unique_ptr<PartialBytes> bytes;
    uint64_t unsynced_bytes = 0;
    bool dirty = false;
  };

  Status store_group(const Hash& hash, uint64_t group, std::span<const uint8_t> bytes, bool last,
                     bool& changed);
  // Has the backend record what `download` holds, its bytes first. Caller holds write_mutex_.
  Status flush(Download& download);
  Status finish(const Hash& hash, Download& download);
  void forget(const Hash& hash);

  void mark_children(const Hash& hash, std::set<Hash>& live) const;

  // Declared first, so that it outlives the handles in partials_.
  const std::unique_ptr<StoreBackend> backend_;

  std::mutex write_mutex_;

  // Changed only with both locks held; read with either.
  mutable std::mutex partials_mutex_;
  std::map<Hash, Download> partials_;

  AutoTagNamer namer_;
  std::shared_ptr<TempTags> temp_tags_;
};

}  // namespace vorel::blobs
