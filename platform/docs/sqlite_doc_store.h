// The document store kept in a SQLite database (`docs.kvdb` in a node's directory), with the
// same rules and queries as the in-memory one.
//
// The entries table's primary key is the reconciliation order (namespace, author, key, kind), so
// a range of entries is one index scan; a second index serves the key queries. Range
// fingerprints come from an in-memory range index per namespace, built by one scan the first
// time the namespace is reconciled and kept current by every insert.
//
// Authors, documents and download policies have a table each; a policy's prefixes are one blob
// (a varint count, then each prefix with a varint length), read back with every length checked
// so that a damaged row is an error rather than a crash.
//
// Every insert is one transaction (insert_all: one for all); with WAL and synchronous=NORMAL a
// committed entry survives a crash of the process. The WAL is checkpointed by a thread of the
// store's own (sqlite::WalCheckpointer), not by the commits. One node at a time holds the store:
// a lock file beside it says who. Single-threaded, as the DocStore interface says.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/docs/doc_store.h"
#include "platform/sqlite/database.h"
#include "platform/sqlite/wal_checkpointer.h"

namespace vorel::docs {

class SqliteDocStore final : public DocStore {
 public:
  // Opens or creates the database. Errors (kIo): SQLite's message.
  static Result<std::unique_ptr<SqliteDocStore>> open(const std::filesystem::path& path);

  Result<std::vector<InsertOutcome>> insert_all(std::span<const SignedEntry> entries,
                                                Origin origin) override;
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

  // The store's lock file, held for as long as the store is open.
  class HeldLock {
   public:
    explicit HeldLock(int fd) : fd_(fd) {}
    HeldLock(HeldLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    HeldLock& operator=(HeldLock&&) = delete;
    ~HeldLock();

   private:
    int fd_;
  };

  SqliteDocStore(HeldLock lock, sqlite::SqliteDb db,
                 std::unique_ptr<sqlite::WalCheckpointer> checkpointer)
      : lock_(std::move(lock)), db_(std::move(db)), checkpointer_(std::move(checkpointer)) {}

  // Whether an entry held here prunes `entry`. `held_value`: for a value, the value held under
  // its key, looked up once by the caller.
  Result<bool> pruned_by_held(const Entry& entry, const std::optional<SignedEntry>& held_value);
  // Deletes what `entry` prunes; returns the positions removed.
  Result<std::vector<Position>> remove_pruned(const Entry& entry,
                                              const std::optional<SignedEntry>& held_value);
  Result<std::vector<SignedEntry>> select(const std::string& where_and_order,
                                          const std::function<void(sqlite::SqliteStatement&)>& bind,
                                          size_t limit);
  // The first column of every row of `sql`, which must be 32 bytes.
  Result<std::vector<std::array<uint8_t, 32>>> ids(const char* sql, const char* table);
  // The namespace's range index, built on first use.
  Result<RangeIndex*> index(const NamespaceId& ns);

  HeldLock lock_;  // first: let go once both connections are closed
  sqlite::SqliteDb db_;
  std::unique_ptr<sqlite::WalCheckpointer> checkpointer_;
  std::map<NamespaceId, RangeIndex> indexes_;
  bool in_batch_ = false;  // insert_all's transaction is open: inserts do not commit themselves
};

}  // namespace vorel::docs
