// The blob store held in memory: for tests, and for nodes that keep nothing across runs.
//
// Thread-safe: one mutex guards everything but the temporary tags, which have their own.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/blobs/store.h"

namespace vorel::blobs {

class MemoryStore final : public BlobStore {
 public:
  MemoryStore();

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

 private:
  struct Entry {
    uint64_t size = 0;  // claimed until size_verified
    bool size_verified = false;
    std::vector<uint8_t> data;      // grows as groups arrive
    std::vector<uint8_t> outboard;  // grows as parents arrive
    RangeSet groups;
    RangeSet parents;

    bool complete() const;
  };

  using Tags = std::map<TagName, HashAndFormat>;

  Entry* find_entry(const Hash& hash);
  Status store_group(const Hash& hash, uint64_t group, std::span<const uint8_t> bytes, bool last);
  std::pair<Tags::const_iterator, Tags::const_iterator> prefix_run(const TagName& prefix) const;
  static void mark_children(const Entry& entry, std::set<Hash>& live);

  mutable std::mutex mutex_;
  std::map<Hash, Entry> blobs_;
  Tags tags_;
  AutoTagNamer namer_;
  std::shared_ptr<TempTags> temp_tags_;
};

}  // namespace vorel::blobs
