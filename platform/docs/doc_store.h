// The entries a node keeps, per namespace, behind one interface for the in-memory store and the
// persistent one.
//
// Insertion applies the pruning rules of prune.h: an entry that an existing one prunes is
// obsolete and dropped, an entry already held is a duplicate, otherwise it is stored and every
// entry it prunes is removed. Entries from peers are verified before they can be stored;
// duplicates and obsolete ones are recognised first, as they are dropped either way.
//
// Queries return values only, never tombstones. A limit of 0 means no limit.
//
// The reconciliation view reads a namespace in position order (position.h): range summaries,
// the position at a rank, and the entries of a range.
//
// Beside the entries the store keeps what a node knows of documents and authors: the author
// keys it signs with, the documents it holds (with their secret when it may write), each
// document's download policy, and the content hashes its values name, which blob collection
// must keep.
//
// Single-threaded: a driver serialises the calls.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/base/error.h"
#include "platform/docs/entry.h"
#include "platform/docs/position.h"
#include "platform/docs/range_index.h"

namespace vorel::docs {

enum class Origin : uint8_t { kLocal, kRemote };

enum class InsertStatus : uint8_t {
  kInserted,
  kDuplicate,  // the same entry is held
  kObsolete,   // a held entry prunes it
  kRefused,    // from a peer, and its signatures or shape are invalid
};

struct InsertOutcome {
  InsertStatus status = InsertStatus::kInserted;
  size_t removed = 0;         // entries the new one pruned
  size_t values_removed = 0;  // of which values: what a delete reports

  bool operator==(const InsertOutcome&) const = default;
};

// Which remote values' content a node fetches: every key except those under a prefix, or none
// except those under a prefix. The default is everything.
struct DownloadPolicy {
  enum class Mode : uint8_t { kEverythingExcept = 0, kNothingExcept = 1 };
  Mode mode = Mode::kEverythingExcept;
  std::vector<Bytes> prefixes;

  bool wants(std::span<const uint8_t> key) const;
  bool operator==(const DownloadPolicy&) const = default;
};

struct NamespaceRecord {
  NamespaceId id{};
  std::optional<NamespaceSecret> secret;  // absent: read-only

  bool operator==(const NamespaceRecord&) const = default;
};

class DocStore {
 public:
  virtual ~DocStore() = default;

  Result<InsertOutcome> insert(const SignedEntry& entry, Origin origin) {
    return insert_entry(entry, origin, std::nullopt);
  }
  // Each entry as `insert` would, in order, made durable together: a store that commits writes
  // commits once for all of them. On an error none of them is stored.
  // A peer's entries have their signatures checked up front, on every core.
  virtual Result<std::vector<InsertOutcome>> insert_all(std::span<const SignedEntry> entries,
                                                        Origin origin) {
    std::vector<bool> valid;
    if (origin == Origin::kRemote) valid = verify_entries(entries);
    std::vector<InsertOutcome> outcomes;
    outcomes.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      const std::optional<bool> checked =
          origin == Origin::kRemote ? std::optional<bool>(valid[i]) : std::nullopt;
      auto outcome = insert_entry(entries[i], origin, checked);
      if (!outcome) return fail(outcome.error());
      outcomes.push_back(*outcome);
    }
    return outcomes;
  }

  // The author's value under exactly `key`, if any.
  virtual Result<std::optional<SignedEntry>> get_exact(const NamespaceId& ns,
                                                       const AuthorId& author,
                                                       std::span<const uint8_t> key) = 0;

  // Every author's value under exactly `key`, by author id.
  virtual Result<std::vector<SignedEntry>> query_key(const NamespaceId& ns,
                                                     std::span<const uint8_t> key,
                                                     size_t limit) = 0;
  // The values whose keys start with `prefix`, by (key, author).
  virtual Result<std::vector<SignedEntry>> query_prefix(const NamespaceId& ns,
                                                        std::span<const uint8_t> prefix,
                                                        size_t limit) = 0;
  // For each key under `prefix`, the entry with that key and the highest (timestamp, author),
  // tombstones included; keys whose latest entry is a tombstone are left out and do not count
  // against the limit.
  virtual Result<std::vector<SignedEntry>> query_latest(const NamespaceId& ns,
                                                        std::span<const uint8_t> prefix,
                                                        size_t limit) = 0;
  // The author's values by key.
  virtual Result<std::vector<SignedEntry>> query_author(const NamespaceId& ns,
                                                        const AuthorId& author, size_t limit) = 0;

  virtual Result<RangeSummary> summarize(const NamespaceId& ns, const Position& lo,
                                         const Bound& hi) = 0;
  // The position of the item with `offset` items between `lo` and it; errors
  // (kInvalidArgument) when there are not that many.
  virtual Result<Position> position_at(const NamespaceId& ns, const Position& lo,
                                       uint64_t offset) = 0;
  // Values and tombstones in [lo, hi), in position order.
  virtual Result<std::vector<SignedEntry>> range_entries(const NamespaceId& ns, const Position& lo,
                                                         const Bound& hi) = 0;

  // Storing an author twice keeps one.
  virtual Status put_author(const AuthorSecret& secret) = 0;
  virtual Result<std::optional<AuthorSecret>> get_author(const AuthorId& id) = 0;
  // By id.
  virtual Result<std::vector<AuthorId>> list_authors() = 0;

  // Adds a document, or upgrades a read-only one when a secret is given; a secret once stored is
  // kept. Errors (kInvalidArgument): a secret that is not the namespace's.
  virtual Status put_namespace(const NamespaceId& id,
                               const std::optional<NamespaceSecret>& secret) = 0;
  virtual Result<std::optional<NamespaceRecord>> get_namespace(const NamespaceId& id) = 0;
  // By id.
  virtual Result<std::vector<NamespaceId>> list_namespaces() = 0;

  virtual Status set_download_policy(const NamespaceId& ns, const DownloadPolicy& policy) = 0;
  // The default policy for a document that never had one set.
  virtual Result<DownloadPolicy> download_policy(const NamespaceId& ns) = 0;

  // The content hash of every value held, in every document, each once.
  virtual Result<std::vector<Hash>> content_hashes() = 0;

 protected:
  // What `insert` does; `valid`, when given, is how the check of a peer's signatures went, so
  // the store does not check them again.
  virtual Result<InsertOutcome> insert_entry(const SignedEntry& entry, Origin origin,
                                             std::optional<bool> valid) = 0;
};

}  // namespace vorel::docs
