/*
 * Holds documents in ordered in-memory maps. Each namespace keeps its entries by position, plus a
 * key-ordered set, a range index and a tombstone count per author, all derived from the entries;
 * insertion and erasure must change them together. An insert looks for a duplicate or a pruning
 * entry, checks a peer's signatures, removes what the new entry prunes and then adds it. Key
 * queries walk the key-ordered set and look the entries up by position, while reconciliation uses
 * the index. Authors, document secrets and download policies live in separate maps.
 */
#include "platform/docs/memory_doc_store.h"

#include <algorithm>
#include <tuple>

#include "platform/docs/prune.h"

namespace vorel::docs {
namespace {

bool full(size_t count, size_t limit) { return limit != 0 && count >= limit; }

bool starts_with(const Bytes& key, std::span<const uint8_t> prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

}  // namespace

// Lookups go through here rather than operator[], so asking about an unknown namespace does not
// create it.
const MemoryDocStore::Namespace* MemoryDocStore::find(const NamespaceId& ns) const {
  auto it = namespaces_.find(ns);
  return it == namespaces_.end() ? nullptr : &it->second;
}

// Tells whether a held entry of the same author makes this one obsolete. An incoming value is
// tested against the value at its own key and then against tombstones; an incoming tombstone is
// tested against tombstones only.
bool MemoryDocStore::pruned_by_held(const Namespace& space, const Entry& entry) const {
  Position probe{entry.author, entry.key, Kind::kValue};
  if (!entry.is_tombstone()) {
    auto it = space.by_position.find(probe);
    if (it != space.by_position.end() && prunes(it->second.signed_entry.entry, entry)) return true;
  }
  // Spares authors without tombstones the walk below, which costs one lookup per key byte plus
  // one.
  if (!space.tombstones.contains(entry.author)) return false;
  // Tombstones under every prefix of the key, the key itself included.
  probe.kind = Kind::kTombstone;
  // The key "abc" probes "abc", "ab", "a" and then the empty key. The emptiness test follows the
  // lookup so that a tombstone over the author's whole key space is found too.
  for (;;) {
    auto it = space.by_position.find(probe);
    if (it != space.by_position.end() && prunes(it->second.signed_entry.entry, entry)) return true;
    if (probe.key.empty()) return false;
    probe.key.pop_back();
  }
}

// Removes one entry from all the views. `p` refers to the key inside the map node, so by_position
// has to be erased last.
void MemoryDocStore::erase(Namespace& space, std::map<Position, Stored>::iterator it) {
  const Position& p = it->first;
  space.by_key.erase(KeyOrder{p.key, p.author, p.kind});
  space.index.erase(p);
  if (p.kind == Kind::kTombstone) {
    auto count = space.tombstones.find(p.author);
    // A count that reaches zero is removed, because pruned_by_held takes the presence of an author
    // to mean that a tombstone is held.
    if (--count->second == 0) space.tombstones.erase(count);
  }
  space.by_position.erase(it);
}

// Removes the held entries that the new one prunes and returns the counts. insert_entry completes
// the outcome with its status.
InsertOutcome MemoryDocStore::remove_pruned(Namespace& space, const Entry& entry) {
  InsertOutcome removed;
  auto it = space.by_position.lower_bound(Position{entry.author, entry.key, Kind::kValue});
  if (!entry.is_tombstone()) {
    // A value reaches no further than its own key, so one candidate is examined. lower_bound lands
    // on the held value at that key if there is one, and otherwise on the next item, hence the key
    // and author tests.
    if (it != space.by_position.end() && it->first.key == entry.key &&
        it->first.author == entry.author && prunes(entry, it->second.signed_entry.entry)) {
      // The kind is read before erase, which invalidates `it`.
      removed.values_removed += it->first.kind == Kind::kValue ? 1 : 0;
      erase(space, it);
      ++removed.removed;
    }
    return removed;
  }
  // Keys sharing a prefix are adjacent within an author: a tombstone at "ab" visits "ab", "abc"
  // and "abd" and stops at "ac". Entries it does not prune are stepped over, so the walk continues
  // past them.
  while (it != space.by_position.end() && it->first.author == entry.author &&
         starts_with(it->first.key, entry.key)) {
    // Taken before the erase; removing a map node leaves iterators to other nodes valid.
    auto next = std::next(it);
    if (prunes(entry, it->second.signed_entry.entry)) {
      removed.values_removed += it->first.kind == Kind::kValue ? 1 : 0;
      erase(space, it);
      ++removed.removed;
    }
    it = next;
  }
  return removed;
}

Result<InsertOutcome> MemoryDocStore::insert_entry(const SignedEntry& signed_entry, Origin origin,
                                          std::optional<bool> valid) {
  const Entry& entry = signed_entry.entry;
  const Position position = position_of(entry);
  const Hash hash = item_hash(entry);
  if (const Namespace* space = find(entry.namespace_id)) {
    auto held = space->by_position.find(position);
    // The item hash covers the canonical bytes without the signatures, so the same entry carrying
    // different signatures still counts as a duplicate.
    if (held != space->by_position.end() && held->second.item_hash == hash) {
      return InsertOutcome{InsertStatus::kDuplicate, 0};
    }
    if (pruned_by_held(*space, entry)) return InsertOutcome{InsertStatus::kObsolete, 0};
  }
  // Applies to peers' entries only. A result passed in by insert_all is used as it is; without one
  // the signatures are checked here.
  if (origin == Origin::kRemote && !(valid ? *valid : verify_entry(signed_entry))) {
    return InsertOutcome{InsertStatus::kRefused, 0};
  }
  // verify_entry covers the key size for an entry it checks, but a local entry skips that step and
  // needs this test.
  if (entry.key.size() > kMaxKeySize) return fail(Error::invalid_argument("docs: key too long"));
  // operator[] creates the namespace on first use. It comes after the checks so that a refused
  // entry leaves no empty namespace behind.
  Namespace& space = namespaces_[entry.namespace_id];
  // Must run before the emplace: an older entry at the same position would otherwise keep its
  // place and the insert would end in the internal error below.
  InsertOutcome outcome = remove_pruned(space, entry);
  auto [it, inserted] = space.by_position.emplace(position, Stored{signed_entry, hash});
  if (!inserted) return fail(Error::internal("docs: a pruned entry was left in place"));
  // These updates mirror the removals in erase; a view added to one needs the matching step in the
  // other.
  space.by_key.insert(KeyOrder{entry.key, entry.author, position.kind});
  space.index.insert(position, hash);
  if (position.kind == Kind::kTombstone) ++space.tombstones[entry.author];
  outcome.status = InsertStatus::kInserted;
  return outcome;
}

Result<std::optional<SignedEntry>> MemoryDocStore::get_exact(const NamespaceId& ns,
                                                             const AuthorId& author,
                                                             std::span<const uint8_t> key) {
  const Namespace* space = find(ns);
  if (space == nullptr) return std::nullopt;
  // The kind is part of the position, so an author with just a tombstone at this key yields
  // nothing.
  auto it = space->by_position.find(Position{author, Bytes(key.begin(), key.end()), Kind::kValue});
  if (it == space->by_position.end()) return std::nullopt;
  return it->second.signed_entry;
}

Result<std::vector<SignedEntry>> MemoryDocStore::query_key(const NamespaceId& ns,
                                                           std::span<const uint8_t> key,
                                                           size_t limit) {
  std::vector<SignedEntry> out;
  const Namespace* space = find(ns);
  if (space == nullptr) return out;
  const Bytes wanted(key.begin(), key.end());
  // Starts at the key's first author and stops when the key changes. Tombstones are skipped
  // without counting: with a limit of 2, a tombstone followed by two values returns both values.
  for (auto it = space->by_key.lower_bound(KeyOrder{wanted, {}, Kind::kValue});
       it != space->by_key.end() && it->key == wanted && !full(out.size(), limit); ++it) {
    if (it->kind == Kind::kValue) out.push_back(at(*space, *it));
  }
  return out;
}

// Relies on by_key and by_position holding the same entries, since map::at throws for a missing
// position. The reference stays valid until that entry is erased.
const SignedEntry& MemoryDocStore::at(const Namespace& space, const KeyOrder& k) {
  return space.by_position.at(Position{k.author, k.key, k.kind}).signed_entry;
}

std::set<MemoryDocStore::KeyOrder>::const_iterator MemoryDocStore::prefix_end(
    const Namespace& space, std::span<const uint8_t> prefix) {
  const std::optional<Bytes> successor = prefix_successor(prefix);
  // Without a successor no key bounds the prefix from above, so the scan runs to the end of the
  // set.
  if (!successor) return space.by_key.end();
  return space.by_key.lower_bound(KeyOrder{*successor, {}, Kind::kValue});
}

Result<std::vector<SignedEntry>> MemoryDocStore::query_prefix(const NamespaceId& ns,
                                                              std::span<const uint8_t> prefix,
                                                              size_t limit) {
  std::vector<SignedEntry> out;
  const Namespace* space = find(ns);
  if (space == nullptr) return out;
  const auto end = prefix_end(*space, prefix);
  for (auto it = space->by_key.lower_bound(
           KeyOrder{Bytes(prefix.begin(), prefix.end()), {}, Kind::kValue});
       it != end && !full(out.size(), limit); ++it) {
    if (it->kind == Kind::kValue) out.push_back(at(*space, *it));
  }
  return out;
}

Result<std::vector<SignedEntry>> MemoryDocStore::query_latest(const NamespaceId& ns,
                                                              std::span<const uint8_t> prefix,
                                                              size_t limit) {
  std::vector<SignedEntry> out;
  const Namespace* space = find(ns);
  if (space == nullptr) return out;
  const auto end = prefix_end(*space, prefix);
  auto it =
      space->by_key.lower_bound(KeyOrder{Bytes(prefix.begin(), prefix.end()), {}, Kind::kValue});
  while (it != end && !full(out.size(), limit)) {
    // Points into by_position rather than copying, so just the winner of each key is copied out.
    const SignedEntry* latest = &at(*space, *it);
    auto next = std::next(it);
    // Visits all the entries of one key and leaves `next` at the first entry of the following key,
    // where the outer loop resumes.
    for (; next != end && next->key == it->key; ++next) {
      const SignedEntry& candidate = at(*space, *next);
      const Entry& best = latest->entry;
      // The timestamp decides and the author id breaks ties. If one author's value has time 5 and
      // another's tombstone time 7, the key is left out although the value is still held.
      if (std::tie(candidate.entry.timestamp, candidate.entry.author) >
          std::tie(best.timestamp, best.author)) {
        latest = &candidate;
      }
    }
    if (!latest->entry.is_tombstone()) out.push_back(*latest);
    it = next;
  }
  return out;
}

Result<std::vector<SignedEntry>> MemoryDocStore::query_author(const NamespaceId& ns,
                                                              const AuthorId& author,
                                                              size_t limit) {
  std::vector<SignedEntry> out;
  const Namespace* space = find(ns);
  if (space == nullptr) return out;
  // Positions sort by author first, so an author's entries form one run already in key order.
  for (auto it = space->by_position.lower_bound(Position{author, {}, Kind::kValue});
       it != space->by_position.end() && it->first.author == author && !full(out.size(), limit);
       ++it) {
    if (it->first.kind == Kind::kValue) out.push_back(it->second.signed_entry);
  }
  return out;
}

Result<RangeSummary> MemoryDocStore::summarize(const NamespaceId& ns, const Position& lo,
                                               const Bound& hi) {
  const Namespace* space = find(ns);
  if (space == nullptr) return RangeSummary{};
  return space->index.summary(lo, hi);
}

Result<Position> MemoryDocStore::position_at(const NamespaceId& ns, const Position& lo,
                                             uint64_t offset) {
  const Namespace* space = find(ns);
  const size_t size = space == nullptr ? 0 : space->index.size();
  const size_t first = space == nullptr ? 0 : space->index.rank(lo);
  // Subtracting instead of adding keeps a huge offset from overflowing. With 10 items and `lo` at
  // rank 4, offsets 0 to 5 pass and 5 selects rank 9. An unknown namespace gives 0 - 0, so every
  // offset fails and `space` is not dereferenced below.
  if (offset >= size - first) return fail(Error::invalid_argument("docs: no item at that rank"));
  return space->index.select(first + static_cast<size_t>(offset));
}

Result<std::vector<SignedEntry>> MemoryDocStore::range_entries(const NamespaceId& ns,
                                                               const Position& lo,
                                                               const Bound& hi) {
  std::vector<SignedEntry> out;
  const Namespace* space = find(ns);
  if (space == nullptr) return out;
  // The index holds the same positions as the map, so its count sizes the result exactly.
  out.reserve(space->index.summary(lo, hi).count);
  for (auto it = space->by_position.lower_bound(lo);
       it != space->by_position.end() && below(it->first, hi); ++it) {
    out.push_back(it->second.signed_entry);
  }
  return out;
}

Status MemoryDocStore::put_author(const AuthorSecret& secret) {
  // The id is derived from the secret, so storing the same author again overwrites its own slot.
  authors_[crypto::ed25519_public_from_secret(secret)] = secret;
  return {};
}

Result<std::optional<AuthorSecret>> MemoryDocStore::get_author(const AuthorId& id) {
  auto it = authors_.find(id);
  if (it == authors_.end()) return std::optional<AuthorSecret>();
  return std::optional(it->second);
}

Result<std::vector<AuthorId>> MemoryDocStore::list_authors() {
  std::vector<AuthorId> out;
  for (const auto& [id, secret] : authors_) out.push_back(id);
  return out;
}

Status MemoryDocStore::put_namespace(const NamespaceId& id,
                                     const std::optional<NamespaceSecret>& secret) {
  // Checked before the lookup below, which would otherwise add the document even when the secret
  // is wrong.
  if (secret && crypto::ed25519_public_from_secret(*secret) != id) {
    return fail(Error::invalid_argument("namespace secret does not match the namespace id"));
  }
  // Creates a read-only record for a new id. A call without a secret leaves a stored one
  // untouched.
  std::optional<NamespaceSecret>& held = documents_[id];
  if (secret) held = secret;
  return {};
}

Result<std::optional<NamespaceRecord>> MemoryDocStore::get_namespace(const NamespaceId& id) {
  auto it = documents_.find(id);
  if (it == documents_.end()) return std::optional<NamespaceRecord>();
  return std::optional(NamespaceRecord{it->first, it->second});
}

Result<std::vector<NamespaceId>> MemoryDocStore::list_namespaces() {
  std::vector<NamespaceId> out;
  for (const auto& [id, secret] : documents_) out.push_back(id);
  return out;
}

Status MemoryDocStore::set_download_policy(const NamespaceId& ns, const DownloadPolicy& policy) {
  // Policies have their own map, so setting one neither needs nor creates a document record.
  policies_[ns] = policy;
  return {};
}

Result<DownloadPolicy> MemoryDocStore::download_policy(const NamespaceId& ns) {
  auto it = policies_.find(ns);
  return it == policies_.end() ? DownloadPolicy{} : it->second;
}

Result<std::vector<Hash>> MemoryDocStore::content_hashes() {
  // The set merges content that several keys, authors or documents share. Tombstones are left out,
  // as they name no content to keep.
  std::set<Hash> hashes;
  for (const auto& [ns, space] : namespaces_) {
    for (const auto& [position, stored] : space.by_position) {
      if (position.kind == Kind::kValue) hashes.insert(stored.signed_entry.entry.content_hash);
    }
  }
  return std::vector<Hash>(hashes.begin(), hashes.end());
}

}  // namespace vorel::docs
