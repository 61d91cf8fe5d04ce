// The document store held in memory: for tests, and for nodes that keep nothing.
//
// Per namespace, entries ordered by position, a second order by (key, author) for the key
// queries, and a range index for reconciliation. Authors, documents and download policies are
// maps by id. Copies are independent stores.
#pragma once

#include <map>
#include <optional>
#include <set>

#include "platform/docs/doc_store.h"

namespace vorel::docs {

// Implements the DocStore interface over standard containers, with one Namespace record for each
// namespace id and separate maps for authors, documents and policies. Entry queries and
// reconciliation calls name a namespace and are answered from its record. Within a record
// by_position holds the entries themselves, while by_key and the range index hold only what is
// needed to find or summarize them.
class MemoryDocStore final : public DocStore {
 public:
  Result<std::optional<SignedEntry>> get_exact(const NamespaceId& ns, const AuthorId& author,
                                               std::span<const uint8_t> key) override;
  Result<std::vector<SignedEntry>> query_key(const NamespaceId& ns, std::span<const uint8_t> key,
                                             size_t limit) override;
  Result<std::vector<SignedEntry>> query_prefix(const NamespaceId& ns,
                                                std::span<const uint8_t> prefix,
                                                size_t limit) override;
  Result<std::vector<SignedEntry>> query_latest(const NamespaceId& ns,
                                                std::span<const uint8_t> prefix,
                                                size_t limit) override;
  Result<std::vector<SignedEntry>> query_author(const NamespaceId& ns, const AuthorId& author,
                                                size_t limit) override;
  Result<RangeSummary> summarize(const NamespaceId& ns, const Position& lo,
                                 const Bound& hi) override;
  Result<Position> position_at(const NamespaceId& ns, const Position& lo, uint64_t offset) override;
  Result<std::vector<SignedEntry>> range_entries(const NamespaceId& ns, const Position& lo,
                                                 const Bound& hi) override;

  Status put_author(const AuthorSecret& secret) override;
  Result<std::optional<AuthorSecret>> get_author(const AuthorId& id) override;
  Result<std::vector<AuthorId>> list_authors() override;
  Status put_namespace(const NamespaceId& id,
                       const std::optional<NamespaceSecret>& secret) override;
  Result<std::optional<NamespaceRecord>> get_namespace(const NamespaceId& id) override;
  Result<std::vector<NamespaceId>> list_namespaces() override;
  Status set_download_policy(const NamespaceId& ns, const DownloadPolicy& policy) override;
  Result<DownloadPolicy> download_policy(const NamespaceId& ns) override;
  Result<std::vector<Hash>> content_hashes() override;

 protected:
  Result<InsertOutcome> insert_entry(const SignedEntry& entry, Origin origin,
                                     std::optional<bool> valid) override;

 private:

  struct Stored {
    SignedEntry signed_entry;
    Hash item_hash{};
  };
  // Field order is sort order: the defaulted comparison goes by key, then author, then kind.
  // Entries of different authors under one key are thus neighbours, which by_position, sorted by
  // author first, cannot offer.
  struct KeyOrder {
    Bytes key;
    AuthorId author{};
    Kind kind = Kind::kValue;

    auto operator<=>(const KeyOrder&) const = default;
  };
  // An entry belongs in by_position, by_key and index at once. Changing one alone would let key
  // queries lead to entries that are gone, or make fingerprints disagree with the entries sent.
  struct Namespace {
    std::map<Position, Stored> by_position;
    std::set<KeyOrder> by_key;
    RangeIndex index;
    // The count has to follow each tombstone added or removed. Too low, and a held tombstone is
    // overlooked and an entry it deletes gets back in; too high only costs a search.
    std::map<AuthorId, size_t> tombstones;  // per author, to skip the prefix search without any
  };

  const Namespace* find(const NamespaceId& ns) const;
  // A tombstone prunes by prefix, so the one that matters may sit under a shorter key of the same
  // author, not just at the entry's own.
  bool pruned_by_held(const Namespace& space, const Entry& entry) const;
  // The counts of what `entry` prunes, which it removes.
  InsertOutcome remove_pruned(Namespace& space, const Entry& entry);
  static void erase(Namespace& space, std::map<Position, Stored>::iterator it);
  // A KeyOrder has the same three fields as a Position, so a hit in by_key can be looked up in
  // by_position.
  static const SignedEntry& at(const Namespace& space, const KeyOrder& k);
  // Where a walk over the keys starting with `prefix` stops. An empty prefix has no successor key,
  // so its walk can only stop at the end of the set.
  static std::set<KeyOrder>::const_iterator prefix_end(const Namespace& space,
                                                       std::span<const uint8_t> prefix);

  std::map<NamespaceId, Namespace> namespaces_;
  std::map<AuthorId, AuthorSecret> authors_;
  // An empty optional is a namespace held without its secret; a namespace not held has no element.
  std::map<NamespaceId, std::optional<NamespaceSecret>> documents_;
  std::map<NamespaceId, DownloadPolicy> policies_;
};

}  // namespace vorel::docs
