#include "platform/blobs/memory_store.h"

#include <algorithm>
#include <string>

#include "platform/blobs/hash_seq.h"
#include "platform/blobs/outboard.h"

namespace vorel::blobs {
namespace {

RangeSet one(uint64_t index) { return RangeSet::range(index, index + 1); }

bool covers(const RangeSet& set, uint64_t begin, uint64_t end) {
  return RangeSet::range(begin, end).subtract(set).empty();
}

// Present ranges are always closed, since they are built from single groups.
template <typename F>
void for_each_range(const RangeSet& set, F f) {
  const auto& b = set.boundaries();
  for (size_t i = 0; i + 1 < b.size(); i += 2) f(b[i], b[i + 1]);
}

}  // namespace

bool MemoryStore::Entry::complete() const {
  return size_verified && covers(groups, 0, group_count(size));
}

MemoryStore::MemoryStore() : temp_tags_(TempTags::create()) {}

Result<ImportResult> MemoryStore::import(const ByteSource& source, BlobFormat format,
                                         Tagging tagging) {
  Entry entry;
  OutboardBuilder builder([&entry](uint64_t slot, std::span<const uint8_t, kParentSize> node) {
    if (entry.outboard.size() < (slot + 1) * kParentSize) {
      entry.outboard.resize((slot + 1) * kParentSize);
    }
    std::copy(node.begin(), node.end(), entry.outboard.begin() + slot * kParentSize);
  });
  std::vector<uint8_t> buffer(kGroupSize);
  for (;;) {
    auto n = source(buffer);
    if (!n) return fail(Error::io("import: reading the source failed").caused_by(n.error()));
    if (*n == 0) break;
    if (entry.data.size() + *n > kMaxBlobSize) {
      return fail(Error::invalid_argument("import: blob larger than 2^48 bytes"));
    }
    const std::span<const uint8_t> piece(buffer.data(), *n);
    builder.update(piece);
    entry.data.insert(entry.data.end(), piece.begin(), piece.end());
  }
  const Hash hash = builder.finish();
  entry.size = entry.data.size();
  entry.size_verified = true;
  entry.outboard.resize(outboard_size(entry.size));
  entry.groups = RangeSet::range(0, group_count(entry.size));
  entry.parents = RangeSet::range(0, group_count(entry.size) - 1);

  ImportResult result{hash, entry.size,
                      tagging == Tagging::kAutomatic ? namer_.next() : TagName(), {}};
  {
    std::lock_guard lock(mutex_);
    // Taken before the blob is visible, so a collection cannot slip in between.
    result.temp_tag = temp_tags_->take({hash, format});
    auto [it, inserted] = blobs_.try_emplace(hash);
    if (inserted || !it->second.complete()) it->second = std::move(entry);
    if (tagging == Tagging::kAutomatic) tags_[result.tag] = {hash, format};
  }
  notify_changed(hash);
  return result;
}

Result<std::vector<uint8_t>> MemoryStore::read_all(const Hash& hash) const {
  std::lock_guard lock(mutex_);
  auto it = blobs_.find(hash);
  if (it == blobs_.end() || !it->second.complete()) {
    return fail(Error::invalid_argument("blob is not complete"));
  }
  return it->second.data;
}

Status MemoryStore::read_data(const Hash& hash, uint64_t offset, std::span<uint8_t> out) const {
  std::lock_guard lock(mutex_);
  auto it = blobs_.find(hash);
  if (it == blobs_.end()) return fail(Error::invalid_argument("blob not found"));
  const Entry& entry = it->second;
  if (out.empty()) return {};
  const uint64_t end = offset + out.size();
  if (end < offset || end > entry.data.size() ||
      !covers(entry.groups, offset / kGroupSize, (end - 1) / kGroupSize + 1)) {
    return fail(Error::invalid_argument("blob read of absent bytes at " + std::to_string(offset)));
  }
  std::copy_n(entry.data.begin() + static_cast<ptrdiff_t>(offset), out.size(), out.begin());
  return {};
}

Status MemoryStore::read_parent(const Hash& hash, uint64_t slot,
                                std::span<uint8_t, kParentSize> out) const {
  std::lock_guard lock(mutex_);
  auto it = blobs_.find(hash);
  if (it == blobs_.end() || !it->second.parents.contains(slot)) {
    return fail(Error::invalid_argument("blob has no parent at slot " + std::to_string(slot)));
  }
  std::copy_n(it->second.outboard.begin() + static_cast<ptrdiff_t>(slot * kParentSize),
              kParentSize, out.begin());
  return {};
}

BlobStatus MemoryStore::status(const Hash& hash) const {
  std::lock_guard lock(mutex_);
  auto it = blobs_.find(hash);
  if (it == blobs_.end()) return {};
  const Entry& entry = it->second;
  if (entry.complete()) return {BlobState::kComplete, entry.size, true};
  // Partial entries start with a claimed size, so one is always known here.
  return {BlobState::kPartial, entry.size, entry.size_verified};
}

uint64_t MemoryStore::local_bytes(const Hash& hash) const {
  std::lock_guard lock(mutex_);
  auto it = blobs_.find(hash);
  if (it == blobs_.end()) return 0;
  const Entry& entry = it->second;
  uint64_t total = 0;
  // Every stored group is whole except a verified last one.
  for_each_range(entry.groups, [&](uint64_t begin, uint64_t end) {
    total += (end - begin - 1) * kGroupSize;
    total += entry.size_verified ? group_length(entry.size, end - 1) : kGroupSize;
  });
  return total;
}

RangeSet MemoryStore::present_groups(const Hash& hash) const {
  std::lock_guard lock(mutex_);
  auto it = blobs_.find(hash);
  return it == blobs_.end() ? RangeSet() : it->second.groups;
}

Status MemoryStore::begin_partial(const Hash& hash, uint64_t claimed_size) {
  if (claimed_size > kMaxBlobSize) {
    return fail(Error::invalid_argument("claimed size larger than 2^48 bytes"));
  }
  {
    std::lock_guard lock(mutex_);
    Entry& entry = blobs_[hash];
    if (!entry.size_verified) entry.size = claimed_size;
  }
  notify_changed(hash);
  return {};
}

MemoryStore::Entry* MemoryStore::find_entry(const Hash& hash) {
  auto it = blobs_.find(hash);
  if (it == blobs_.end()) return nullptr;
  return &it->second;
}

Status MemoryStore::put_parent(const Hash& hash, uint64_t slot,
                               std::span<const uint8_t, kParentSize> node) {
  std::lock_guard lock(mutex_);
  Entry* entry = find_entry(hash);
  if (entry == nullptr) return fail(Error::invalid_argument("no partial blob for this parent"));
  if (slot >= group_count(kMaxBlobSize) - 1) {
    return fail(Error::invalid_argument("parent slot past the largest blob"));
  }
  if (entry->complete()) return {};
  if (entry->outboard.size() < (slot + 1) * kParentSize) {
    entry->outboard.resize((slot + 1) * kParentSize);
  }
  std::copy(node.begin(), node.end(), entry->outboard.begin() + slot * kParentSize);
  entry->parents = entry->parents.union_with(one(slot));
  return {};
}

Status MemoryStore::put_group(const Hash& hash, uint64_t group, std::span<const uint8_t> bytes,
                              bool last) {
  auto stored = store_group(hash, group, bytes, last);
  if (stored) notify_changed(hash);
  return stored;
}

Status MemoryStore::store_group(const Hash& hash, uint64_t group, std::span<const uint8_t> bytes,
                                bool last) {
  std::lock_guard lock(mutex_);
  Entry* entry = find_entry(hash);
  if (entry == nullptr) return fail(Error::invalid_argument("no partial blob for this group"));
  if (bytes.size() > kGroupSize || (!last && bytes.size() != kGroupSize) ||
      group >= group_count(kMaxBlobSize)) {
    return fail(Error::invalid_argument("group " + std::to_string(group) + " of " +
                                        std::to_string(bytes.size()) + " bytes cannot be stored"));
  }
  if (entry->complete()) return {};
  const uint64_t offset = group * kGroupSize;
  if ((last && bytes.empty() && group != 0) ||
      (entry->size_verified &&
       (group >= group_count(entry->size) || (last && offset + bytes.size() != entry->size)))) {
    return fail(Error::invalid_argument("group " + std::to_string(group) +
                                        " does not fit the verified size"));
  }
  if (entry->data.size() < offset + bytes.size()) entry->data.resize(offset + bytes.size());
  std::copy(bytes.begin(), bytes.end(), entry->data.begin() + static_cast<ptrdiff_t>(offset));
  entry->groups = entry->groups.union_with(one(group));
  if (last && !entry->size_verified) {
    entry->size = offset + bytes.size();
    entry->size_verified = true;
    // Anything beyond the verified end came from a false size and cannot belong to this blob.
    const uint64_t count = group_count(entry->size);
    entry->groups = entry->groups.intersect(RangeSet::range(0, count));
    entry->parents = entry->parents.intersect(RangeSet::range(0, count - 1));
    entry->data.resize(entry->size);
    if (entry->outboard.size() > outboard_size(entry->size)) {
      entry->outboard.resize(outboard_size(entry->size));
    }
  }
  if (entry->complete()) entry->outboard.resize(outboard_size(entry->size));
  return {};
}

TempTag MemoryStore::protect(const HashAndFormat& value) { return temp_tags_->take(value); }

Status MemoryStore::set_tag(const TagName& name, const HashAndFormat& value) {
  std::lock_guard lock(mutex_);
  tags_[name] = value;
  return {};
}

Result<std::optional<HashAndFormat>> MemoryStore::get_tag(const TagName& name) const {
  std::lock_guard lock(mutex_);
  auto it = tags_.find(name);
  if (it == tags_.end()) return std::optional<HashAndFormat>();
  return std::optional(it->second);
}

Result<bool> MemoryStore::delete_tag(const TagName& name) {
  std::lock_guard lock(mutex_);
  return tags_.erase(name) > 0;
}

std::pair<MemoryStore::Tags::const_iterator, MemoryStore::Tags::const_iterator>
MemoryStore::prefix_run(const TagName& prefix) const {
  const auto end = prefix_end(prefix);
  return {tags_.lower_bound(prefix), end ? tags_.lower_bound(*end) : tags_.end()};
}

Result<std::vector<Tag>> MemoryStore::list_tags(const TagName& prefix) const {
  std::lock_guard lock(mutex_);
  std::vector<Tag> out;
  auto [begin, end] = prefix_run(prefix);
  for (auto it = begin; it != end; ++it) out.push_back({it->first, it->second});
  return out;
}

Result<uint64_t> MemoryStore::delete_tags(const TagName& prefix) {
  std::lock_guard lock(mutex_);
  auto [begin, end] = prefix_run(prefix);
  const auto count = static_cast<uint64_t>(std::distance(begin, end));
  tags_.erase(begin, end);
  return count;
}

Result<std::vector<Tag>> MemoryStore::list_hash_seqs() const {
  std::lock_guard lock(mutex_);
  std::vector<Tag> out;
  for (const auto& [name, value] : tags_) {
    if (value.format == BlobFormat::kHashSeq) out.push_back({name, value});
  }
  return out;
}

void MemoryStore::mark_children(const Entry& entry, std::set<Hash>& live) {
  for_each_range(entry.groups, [&](uint64_t begin, uint64_t end) {
    const uint64_t from = begin * kGroupSize;
    const uint64_t to = std::min<uint64_t>(end * kGroupSize, entry.data.size());
    if (to <= from) return;
    // A group holds whole hashes; only a blob's ragged end can cut one.
    const uint64_t whole = (to - from) / sizeof(Hash) * sizeof(Hash);
    auto children = parse_hash_seq(std::span(entry.data).subspan(from, whole));
    if (!children) return;
    live.insert(children->begin(), children->end());
  });
}

Result<std::vector<Hash>> MemoryStore::collect_garbage(std::span<const Hash> keep) {
  std::lock_guard lock(mutex_);
  std::vector<HashAndFormat> roots = temp_tags_->live();
  for (const auto& [name, value] : tags_) roots.push_back(value);
  for (const Hash& hash : keep) roots.push_back({hash, BlobFormat::kRaw});

  std::set<Hash> live;
  for (const HashAndFormat& root : roots) {
    live.insert(root.hash);
    if (root.format != BlobFormat::kHashSeq) continue;
    auto it = blobs_.find(root.hash);
    if (it != blobs_.end()) mark_children(it->second, live);
  }

  std::vector<Hash> deleted;
  for (auto it = blobs_.begin(); it != blobs_.end();) {
    if (live.contains(it->first)) {
      ++it;
    } else {
      deleted.push_back(it->first);
      it = blobs_.erase(it);
    }
  }
  return deleted;
}

}  // namespace vorel::blobs
