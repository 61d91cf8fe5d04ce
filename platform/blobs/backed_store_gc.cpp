// BackedStore's garbage collection: the roots are the tags, the live temporary tags and what the
// caller keeps; a hash sequence among them also reaches the children named in those of its
// groups that are present. Everything else goes.
#include <algorithm>
#include <iterator>

#include "platform/blobs/backed_store.h"
#include "platform/blobs/hash_seq.h"

namespace vorel::blobs {
namespace {

// Marks the children named in the present bytes of a hash sequence, read with `read`.
template <typename Read>
void mark_present_children(const PartialState& state, Read read, std::set<Hash>& live) {
  for (const auto& [begin, end] : state.present_bytes()) {
    // A group holds whole hashes; only a blob's ragged end can cut one.
    std::vector<uint8_t> bytes((end - begin) / sizeof(Hash) * sizeof(Hash));
    if (bytes.empty() || !read(begin, std::span<uint8_t>(bytes))) continue;
    auto children = parse_hash_seq(bytes);
    if (children) live.insert(children->begin(), children->end());
  }
}

}  // namespace

void BackedStore::mark_children(const Hash& hash, std::set<Hash>& live) const {
  auto it = partials_.find(hash);
  if (it != partials_.end()) {
    const PartialBytes& bytes = *it->second.bytes;
    mark_present_children(
        it->second.state,
        [&](uint64_t offset, std::span<uint8_t> out) { return bytes.read_data(offset, out); },
        live);
    return;
  }
  auto blob = backend_->find_complete(hash);
  if (!blob || !*blob) return;
  const CompleteBlob& complete = **blob;
  mark_present_children(
      PartialState::whole(complete.size()),
      [&](uint64_t offset, std::span<uint8_t> out) { return complete.read_data(offset, out); },
      live);
}

Result<std::vector<Hash>> BackedStore::collect_garbage(std::span<const Hash> keep) {
  std::lock_guard lock(write_mutex_);
  std::vector<HashAndFormat> roots = temp_tags_->live();
  auto tags = backend_->tags_in({}, std::nullopt);
  if (!tags) return fail(tags.error());
  for (const Tag& tag : *tags) roots.push_back(tag.value);
  for (const Hash& hash : keep) roots.push_back({hash, BlobFormat::kRaw});

  std::set<Hash> live;
  for (const HashAndFormat& root : roots) {
    live.insert(root.hash);
    if (root.format == BlobFormat::kHashSeq) mark_children(root.hash, live);
  }

  auto held = backend_->blob_hashes();
  if (!held) return fail(held.error());
  std::vector<Hash> dead;
  std::ranges::copy_if(*held, std::back_inserter(dead),
                       [&](const Hash& hash) { return !live.contains(hash); });
  if (dead.empty()) return dead;
  if (auto erased = backend_->erase_blobs(dead); !erased) return fail(erased.error());
  for (const Hash& hash : dead) forget(hash);
  return dead;
}

}  // namespace vorel::blobs
