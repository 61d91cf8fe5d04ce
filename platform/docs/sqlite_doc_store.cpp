/*
 * Keeps signed document entries, authors, namespaces and download policies in one SQLite database
 * that a lock file reserves for a single node. An inserted entry is checked for duplicates, then
 * against the held entries that could prune it, then for valid signatures, and only then written
 * in the same transaction that deletes what it prunes. The table is the truth; beside it each
 * namespace gets an in-memory RangeIndex, built from the table when a summary or rank is first
 * asked for and kept in step by later inserts. A batch runs the same insert path inside one outer
 * transaction, and when it fails the indexes are dropped, since they may hold entries the table
 * does not. Reads go through one shared row loop or a small query of their own, and fixed-size
 * columns are copied into arrays.
 */
#include "platform/docs/sqlite_doc_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>
#include <tuple>

#include "platform/docs/byte_io.h"
#include "platform/docs/prune.h"

namespace vorel::docs {

using sqlite::SqliteDb;
using sqlite::SqliteStatement;
using sqlite::SqliteTransaction;

namespace {

// The primary key orders rows as Position does within a namespace, so a range of positions is one
// contiguous run of the table. entries_by_key serves lookups across authors, and the partial index
// holds tombstones alone, which makes asking whether an author has any cheap. item_hash is stored
// so that a range index can be built without hashing every entry again. The script runs at every
// open, hence IF NOT EXISTS throughout.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS entries(namespace BLOB, author BLOB, key BLOB, kind INTEGER,
  timestamp INTEGER, content_hash BLOB, content_len INTEGER, ns_sig BLOB, author_sig BLOB,
  item_hash BLOB, PRIMARY KEY(namespace, author, key, kind)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS entries_by_key ON entries(namespace, key, author);
CREATE INDEX IF NOT EXISTS entries_tombstones ON entries(namespace, author, key) WHERE kind = 1;
CREATE TABLE IF NOT EXISTS authors(id BLOB PRIMARY KEY, secret BLOB NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS namespaces(id BLOB PRIMARY KEY, secret BLOB NULL, created_ns INTEGER)
  WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS download_policy(namespace BLOB PRIMARY KEY, mode INTEGER, filters BLOB)
  WITHOUT ROWID;
)sql";

// read_row picks columns by number, so the order here and the numbers there must change together.
// Callers append their own conditions and ordering, with values bound as parameters.
constexpr const char* kColumns =
    "SELECT namespace, author, key, kind, timestamp, content_hash, content_len, ns_sig, "
    "author_sig FROM entries WHERE ";

// SQLite integers are signed: anything at or above 2^63 cannot be stored as it is.
constexpr uint64_t kMaxStored = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Copies at most N bytes: a shorter blob leaves zeros at the end and a longer one is cut. Neither
// is reported, so a caller that must reject a wrong size checks it first, as key_column does.
template <size_t N>
std::array<uint8_t, N> fixed(std::span<const uint8_t> bytes) {
  std::array<uint8_t, N> out{};
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

// Builds an entry from a row of kColumns. Everything is copied out, because SQLite's column memory
// lasts only until the statement steps again. Column 3, the kind, is not read: it follows from the
// content length, which is 0 exactly for a tombstone.
SignedEntry read_row(const SqliteStatement& row) {
  SignedEntry signed_entry;
  Entry& entry = signed_entry.entry;
  entry.namespace_id = fixed<32>(row.blob(0));
  entry.author = fixed<32>(row.blob(1));
  const auto key = row.blob(2);
  entry.key.assign(key.begin(), key.end());
  // Undoes the signed cast made on insertion; nothing above 2^63 - 1 is written, so the value
  // comes back unchanged.
  entry.timestamp = static_cast<uint64_t>(row.integer(4));
  entry.content_hash = fixed<32>(row.blob(5));
  entry.content_length = static_cast<uint64_t>(row.integer(6));
  signed_entry.namespace_signature = fixed<64>(row.blob(7));
  signed_entry.author_signature = fixed<64>(row.blob(8));
  return signed_entry;
}

int64_t kind_of(const Entry& entry) {
  return static_cast<int64_t>(entry.is_tombstone() ? Kind::kTombstone : Kind::kValue);
}

// A limit of 0 is never reached, which is how it comes to mean no limit.
bool full(size_t count, size_t limit) { return limit != 0 && count >= limit; }

Error corrupt(const char* table) {
  return Error::protocol(std::string("docs: corrupt row in table ") + table);
}

// Keys and secrets are 32 bytes; anything else was not written by this store.
Result<std::array<uint8_t, 32>> key_column(std::span<const uint8_t> blob, const char* table) {
  if (blob.size() != 32) return fail(corrupt(table));
  return fixed<32>(blob);
}

// Writes the count, then each prefix as its length and bytes. The single prefix "ab" becomes the
// count 1, the length 2 and the two letters. Lengths are needed because a prefix may hold any
// byte, so no separator would do.
Bytes encode_filters(const std::vector<Bytes>& prefixes) {
  Bytes out;
  io::put_varint(out, prefixes.size());
  for (const Bytes& prefix : prefixes) {
    io::put_varint(out, prefix.size());
    io::put_bytes(out, prefix);
  }
  return out;
}

// Reverses encode_filters and accepts only a blob that is used up exactly. A count larger than the
// data fails at the first read past the end.
Result<std::vector<Bytes>> decode_filters(std::span<const uint8_t> blob) {
  io::Reader in(blob);
  VOREL_TRY(const uint64_t count, in.varint());
  std::vector<Bytes> prefixes;
  // No reserve from the count: it is only believed as far as the bytes behind it go.
  for (uint64_t i = 0; i < count; ++i) {
    VOREL_TRY(const uint64_t length, in.varint());
    VOREL_TRY(Bytes prefix, in.bytes(length));
    prefixes.push_back(std::move(prefix));
  }
  if (!in.done()) return fail(Error::protocol("docs: trailing bytes"));
  return prefixes;
}

// namespaces.created_ns: when the document was first added; an upgrade leaves it as it was.
int64_t now_ns() {
  // Wall-clock time, because the value is stored and has to keep its meaning across restarts.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Takes the lock before any statement runs, then sets the connection up, creates the schema and
// starts the checkpointer. A failure at any step returns an error and no store.
Result<std::unique_ptr<SqliteDocStore>> SqliteDocStore::open(const std::filesystem::path& path) {
  const std::string in_use = "the document store " + path.string() + " is in use by another node";
  auto db = SqliteDb::open(path);
  if (!db) return fail(db.error());
  // One node at a time: the lock file beside the database is held while the store is open.
  // Another node that holds it is waited for only as long as one that is exiting needs to let
  // it go.
  const std::string lock_path = path.string() + ".lock";
  // The file is only something to lock and nothing is written to it. O_CLOEXEC keeps a program
  // started by this process from inheriting the descriptor, which would hold the lock after the
  // store is closed.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::io("opening " + lock_path + ": " + std::strerror(errno)));
  // Owns the descriptor from here on, so each early return below closes it and lets the lock go.
  HeldLock lock(fd);
  constexpr auto kStep = std::chrono::milliseconds(10);
  // LOCK_NB makes flock return at once instead of blocking, so the wait can be bounded. With 10 ms
  // steps up to 1 s there are 100 sleeps, and the 101st failed attempt gives up. An interrupted
  // call is simply tried again and counts as a step.
  for (auto waited = std::chrono::milliseconds(0); ::flock(fd, LOCK_EX | LOCK_NB) != 0;
       waited += kStep) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return fail(Error::io("locking " + lock_path + ": " + std::strerror(errno)));
    }
    if (waited >= std::chrono::seconds(1)) return fail(Error::io(in_use));
    std::this_thread::sleep_for(kStep);
  }
  // WAL with NORMAL sync: a commit survives the process being killed the moment it returns,
  // and only a power loss may take back the last few (those not yet checkpointed). The
  // checkpointer copies committed pages into the database on its own thread; the writer
  // checkpoints itself only if the WAL ever reaches 256 MiB, should the checkpointer fall behind.
  for (const char* sql : {"PRAGMA busy_timeout=1000", "PRAGMA journal_mode=WAL",
                          "PRAGMA synchronous=NORMAL", "PRAGMA wal_autocheckpoint=65536",
                          kSchema}) {
    auto done = db->exec(sql);
    // Still busy after the timeout means another connection holds the database, which is reported
    // the same way as a held lock file.
    if (!done && db->last_failure_was_busy()) return fail(Error::io(in_use));
    if (!done) return fail(done.error());
  }
  // Started only once the lock is held and the journal is in WAL mode, as there is nothing to
  // checkpoint before that.
  auto checkpointer = sqlite::WalCheckpointer::start(path);
  if (!checkpointer) return fail(checkpointer.error());
  return std::unique_ptr<SqliteDocStore>(
      new SqliteDocStore(std::move(lock), std::move(*db), std::move(*checkpointer)));
}

SqliteDocStore::HeldLock::~HeldLock() {
  if (fd_ >= 0) ::close(fd_);  // closing lets the lock go
}

// Shared loop of the entry queries: appends the condition to kColumns, lets the caller bind its
// parameters before the first step, and copies rows out. The limit works by not stepping further,
// so it counts rows as SQL returns them; a caller that drops rows afterwards must pass 0 and count
// for itself.
Result<std::vector<SignedEntry>> SqliteDocStore::select(
    const std::string& where_and_order, const std::function<void(SqliteStatement&)>& bind,
    size_t limit) {
  auto query = db_.prepare(std::string(kColumns) + where_and_order);
  if (!query) return fail(query.error());
  bind(*query);
  std::vector<SignedEntry> out;
  while (!full(out.size(), limit)) {
    auto row = query->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    out.push_back(read_row(*query));
  }
  return out;
}

// Tells whether a held entry makes this one obsolete. Only two kinds can: the author's value under
// the same key, which the caller has already read, and the author's tombstones whose key is a
// prefix of this key. For a tombstone the caller passes no held value, since a value never prunes
// one.
Result<bool> SqliteDocStore::pruned_by_held(const Entry& entry,
                                            const std::optional<SignedEntry>& held_value) {
  if (held_value && prunes(held_value->entry, entry)) return true;
  // Tombstones under every prefix of the key, the key itself included: looked up one by one
  // only when the author has any (one probe of the tombstone index tells).
  auto any = db_.prepare("SELECT 1 FROM entries WHERE namespace = ?1 AND author = ?2 AND kind = 1");
  if (!any) return fail(any.error());
  any->bind(1, entry.namespace_id).bind(2, entry.author);
  auto some = any->step();
  if (!some) return fail(some.error());
  if (!*some) return false;
  // Counts down from the whole key to the empty prefix: for "ab" the lengths are 2, 1 and 0.
  // Starting at size + 1 with the decrement in the condition lets length 0 be tried without the
  // unsigned counter wrapping inside the loop.
  for (size_t length = entry.key.size() + 1; length-- > 0;) {
    auto found = db_.prepare(std::string(kColumns) +
                             "namespace = ?1 AND author = ?2 AND key = ?3 AND kind = 1");
    if (!found) return fail(found.error());
    found->bind(1, entry.namespace_id)
        .bind(2, entry.author)
        .bind(3, std::span<const uint8_t>(entry.key.data(), length));
    auto row = found->step();
    if (!row) return fail(row.error());
    // A tombstone above the key is not enough, it must also be newer. A value written after the
    // delete passes this test and is kept beside the tombstone.
    if (*row && prunes(read_row(*found).entry, entry)) return true;
  }
  return false;
}

// Deletes what the new entry prunes and returns the positions, which the caller needs to update
// the range index and to count. It runs inside the caller's transaction, so the deletes and the
// insert that follows take effect together.
Result<std::vector<Position>> SqliteDocStore::remove_pruned(
    const Entry& entry, const std::optional<SignedEntry>& held_value) {
  std::vector<SignedEntry> candidates;
  // A value can only replace the author's value under the same key. A tombstone can reach
  // everything under its prefix, older tombstones included, so those rows have to be looked up.
  if (!entry.is_tombstone()) {
    if (held_value) candidates.push_back(*held_value);
  } else {
    // Turns the prefix into a key range: for "ab" the keys from "ab" up to but not including "ac".
    // Without a successor the range has no upper end. The rows are all read into memory first, so
    // the deletes do not change a table that is still being scanned.
    const auto end = prefix_successor(entry.key);
    auto under = select(
        end ? "namespace = ?1 AND author = ?2 AND key >= ?3 AND key < ?4"
            : "namespace = ?1 AND author = ?2 AND key >= ?3",
        [&](SqliteStatement& q) {
          q.bind(1, entry.namespace_id).bind(2, entry.author).bind(3, entry.key);
          if (end) q.bind(4, *end);
        },
        0);
    if (!under) return fail(under.error());
    candidates = std::move(*under);
  }
  std::vector<Position> removed;
  for (const SignedEntry& candidate : candidates) {
    // The key range does not look at age, so entries newer than the tombstone are among the
    // candidates and are kept here.
    if (!prunes(entry, candidate.entry)) continue;
    auto erase = db_.prepare(
        "DELETE FROM entries WHERE namespace = ?1 AND author = ?2 AND key = ?3 AND kind = ?4");
    if (!erase) return fail(erase.error());
    const Entry& x = candidate.entry;
    if (auto done = erase->bind(1, x.namespace_id).bind(2, x.author).bind(3, x.key)
                        .bind(4, kind_of(x)).run();
        !done) {
      return fail(done.error());
    }
    removed.push_back(position_of(x));
  }
  return removed;
}

// The cheap checks come first and the signature check last before writing, so an entry that would
// be dropped anyway costs no verification. Nothing is written or indexed until every check has
// passed.
Result<InsertOutcome> SqliteDocStore::insert_entry(const SignedEntry& signed_entry, Origin origin,
                                          std::optional<bool> valid) {
  const Entry& entry = signed_entry.entry;
  const Hash hash = item_hash(entry);
  // Checked before the signed casts further down, which would turn such a number negative. A
  // peer's entry is refused rather than failed, because an error would end the whole batch it
  // arrived in.
  if (entry.timestamp > kMaxStored || entry.content_length > kMaxStored) {
    if (origin == Origin::kRemote) return InsertOutcome{InsertStatus::kRefused, 0};
    return fail(Error::invalid_argument("docs: timestamp or length at or above 2^63"));
  }
  // A value is checked against the value held under its key, read once.
  std::optional<SignedEntry> held_value;
  if (!entry.is_tombstone()) {
    auto held = get_exact(entry.namespace_id, entry.author, entry.key);
    if (!held) return fail(held.error());
    held_value = std::move(*held);
    // The item hash covers every field of the entry but not the signatures, so equal hashes mean
    // the same entry.
    if (held_value && item_hash(held_value->entry) == hash) {
      return InsertOutcome{InsertStatus::kDuplicate, 0};
    }
  } else {
    // Only the hash is needed here. held_value stays empty for a tombstone, which both pruning
    // helpers rely on.
    auto held = db_.prepare(
        "SELECT item_hash FROM entries WHERE namespace = ?1 AND author = ?2 AND key = ?3 AND "
        "kind = 1");
    if (!held) return fail(held.error());
    held->bind(1, entry.namespace_id).bind(2, entry.author).bind(3, entry.key);
    auto row = held->step();
    if (!row) return fail(row.error());
    if (*row && std::ranges::equal(held->blob(0), hash)) {
      return InsertOutcome{InsertStatus::kDuplicate, 0};
    }
  }
  auto obsolete = pruned_by_held(entry, held_value);
  if (!obsolete) return fail(obsolete.error());
  if (*obsolete) return InsertOutcome{InsertStatus::kObsolete, 0};
  // insert_all has already verified a peer's batch and passes the result in; a single insert has
  // not, and is verified here. Local entries are not verified.
  if (origin == Origin::kRemote && !(valid ? *valid : verify_entry(signed_entry))) {
    return InsertOutcome{InsertStatus::kRefused, 0};
  }
  if (entry.key.size() > kMaxKeySize) return fail(Error::invalid_argument("docs: key too long"));

  // In a batch insert_all already has a transaction open, and SQLite does not nest BEGIN, so one
  // is started only for a single insert.
  std::optional<SqliteTransaction> tx;
  if (!in_batch_) {
    auto begun = SqliteTransaction::begin(db_);
    if (!begun) return fail(begun.error());
    tx.emplace(std::move(*begun));
  }
  auto removed = remove_pruned(entry, held_value);
  if (!removed) return fail(removed.error());
  // The values go in by table column order, with no column list, so they must follow the schema. A
  // plain INSERT suffices: an entry held at the same position was either the same one, newer and
  // so made this obsolete, or older and was just deleted.
  auto row = db_.prepare("INSERT INTO entries VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  if (!row) return fail(row.error());
  if (auto done = row->bind(1, entry.namespace_id)
                      .bind(2, entry.author)
                      .bind(3, entry.key)
                      .bind(4, kind_of(entry))
                      .bind(5, static_cast<int64_t>(entry.timestamp))
                      .bind(6, entry.content_hash)
                      .bind(7, static_cast<int64_t>(entry.content_length))
                      .bind(8, signed_entry.namespace_signature)
                      .bind(9, signed_entry.author_signature)
                      .bind(10, hash)
                      .run();
      !done) {
    return fail(done.error());
  }
  if (tx) {
    // A batch skips this and tells the checkpointer once, after its own commit.
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
    checkpointer_->committed();
  }
  // A namespace without an index is left alone, as its index will be read from the table when
  // needed. Erasing comes before inserting because a rewritten key has the same position as the
  // entry it replaces: insert would find it present and keep the old hash.
  if (auto it = indexes_.find(entry.namespace_id); it != indexes_.end()) {
    for (const Position& gone : *removed) it->second.erase(gone);
    it->second.insert(position_of(entry), hash);
  }
  // Pruned tombstones count in the total but not as values: three values and one older tombstone
  // give 4 removed and 3 values removed.
  const auto values = std::count_if(removed->begin(), removed->end(),
                                    [](const Position& p) { return p.kind == Kind::kValue; });
  return InsertOutcome{InsertStatus::kInserted, removed->size(), static_cast<size_t>(values)};
}

// Wraps the base class's loop in one transaction, so the entries are committed together or not at
// all. Later entries are checked against earlier ones of the same batch, since those are already
// visible on this connection.
Result<std::vector<InsertOutcome>> SqliteDocStore::insert_all(std::span<const SignedEntry> entries,
                                                              Origin origin) {
  auto tx = SqliteTransaction::begin(db_);
  if (!tx) return fail(tx.error());
  in_batch_ = true;
  // The qualified call runs the base loop itself, which comes back to insert_entry above for each
  // entry. The flag is cleared straight after, before any return, or later single inserts would
  // run without a transaction of their own.
  auto outcomes = DocStore::insert_all(entries, origin);
  in_batch_ = false;
  // After a failed insert nothing is committed; the empty Status only fills the variable, and the
  // error returned below comes from the outcomes.
  Status committed = outcomes ? tx->commit() : Status{};
  if (outcomes && committed) checkpointer_->committed();
  if (!outcomes || !committed) {
    // The range indexes saw inserts that were rolled back: rebuilt from the table on next use.
    indexes_.clear();
    return fail(outcomes ? committed.error() : outcomes.error());
  }
  return outcomes;
}

Result<std::optional<SignedEntry>> SqliteDocStore::get_exact(const NamespaceId& ns,
                                                             const AuthorId& author,
                                                             std::span<const uint8_t> key) {
  // The primary key allows one row at most for these four columns. A tombstone under the key is
  // not looked at, so a key that was only deleted gives nullopt.
  auto found = select(
      "namespace = ?1 AND author = ?2 AND key = ?3 AND kind = 0",
      [&](SqliteStatement& q) { q.bind(1, ns).bind(2, author).bind(3, key); }, 1);
  if (!found) return fail(found.error());
  if (found->empty()) return std::optional<SignedEntry>();
  return std::optional(std::move(found->front()));
}

Result<std::vector<SignedEntry>> SqliteDocStore::query_key(const NamespaceId& ns,
                                                           std::span<const uint8_t> key,
                                                           size_t limit) {
  return select(
      "namespace = ?1 AND key = ?2 AND kind = 0 ORDER BY author",
      [&](SqliteStatement& q) { q.bind(1, ns).bind(2, key); }, limit);
}

Result<std::vector<SignedEntry>> SqliteDocStore::query_prefix(const NamespaceId& ns,
                                                              std::span<const uint8_t> prefix,
                                                              size_t limit) {
  const auto end = prefix_successor(prefix);
  // Kind 0 leaves tombstones out in SQL, so the rows returned are the ones the limit is meant to
  // count.
  return select(
      end ? "namespace = ?1 AND key >= ?2 AND key < ?3 AND kind = 0 ORDER BY key, author"
          : "namespace = ?1 AND key >= ?2 AND kind = 0 ORDER BY key, author",
      [&](SqliteStatement& q) {
        q.bind(1, ns).bind(2, prefix);
        if (end) q.bind(3, *end);
      },
      limit);
}

Result<std::vector<SignedEntry>> SqliteDocStore::query_latest(const NamespaceId& ns,
                                                              std::span<const uint8_t> prefix,
                                                              size_t limit) {
  // Values and tombstones together, one key after another; the latest of each key decides.
  const auto end = prefix_successor(prefix);
  // Read without a limit, because the limit counts keys whose latest entry is a value, and that is
  // known only after grouping the rows.
  auto rows = select(
      end ? "namespace = ?1 AND key >= ?2 AND key < ?3 ORDER BY key, author, kind"
          : "namespace = ?1 AND key >= ?2 ORDER BY key, author, kind",
      [&](SqliteStatement& q) {
        q.bind(1, ns).bind(2, prefix);
        if (end) q.bind(3, *end);
      },
      0);
  if (!rows) return fail(rows.error());
  std::vector<SignedEntry> out;
  // Each pass handles one key: rows i to next - 1 share it, and the following pass starts at next.
  // If one author wrote "a" at time 5 and another deleted it at time 9, the tombstone is the
  // latest and "a" is left out.
  for (size_t i = 0; i < rows->size() && !full(out.size(), limit);) {
    size_t latest = i;
    size_t next = i + 1;
    for (; next < rows->size() && (*rows)[next].entry.key == (*rows)[i].entry.key; ++next) {
      const Entry& candidate = (*rows)[next].entry;
      const Entry& best = (*rows)[latest].entry;
      // Strictly greater, so on a tie the earlier row stays. A tie is one author's value and
      // tombstone of the same time, with the value sorted first; had the tombstone been newer by
      // content hash, the value would have been pruned.
      if (std::tie(candidate.timestamp, candidate.author) > std::tie(best.timestamp, best.author)) {
        latest = next;
      }
    }
    if (!(*rows)[latest].entry.is_tombstone()) out.push_back((*rows)[latest]);
    i = next;
  }
  return out;
}

Result<std::vector<SignedEntry>> SqliteDocStore::query_author(const NamespaceId& ns,
                                                              const AuthorId& author,
                                                              size_t limit) {
  return select(
      "namespace = ?1 AND author = ?2 AND kind = 0 ORDER BY key",
      [&](SqliteStatement& q) { q.bind(1, ns).bind(2, author); }, limit);
}

// Returns the namespace's index, reading the whole namespace once to build it. The pointer is for
// immediate use: a failed insert_all destroys the indexes.
Result<RangeIndex*> SqliteDocStore::index(const NamespaceId& ns) {
  if (auto it = indexes_.find(ns); it != indexes_.end()) return &it->second;
  auto scan = db_.prepare(
      "SELECT author, key, kind, item_hash FROM entries WHERE namespace = ?1 "
      "ORDER BY author, key, kind");
  if (!scan) return fail(scan.error());
  scan->bind(1, ns);
  RangeIndex built;
  for (;;) {
    auto row = scan->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    const auto key = scan->blob(1);
    built.insert(Position{fixed<32>(scan->blob(0)), Bytes(key.begin(), key.end()),
                          static_cast<Kind>(scan->integer(2))},
                 fixed<32>(scan->blob(3)));
  }
  // Stored only after the scan has reached its end, so a failed read never leaves a partial index
  // behind.
  return &indexes_.emplace(ns, std::move(built)).first->second;
}

Result<RangeSummary> SqliteDocStore::summarize(const NamespaceId& ns, const Position& lo,
                                               const Bound& hi) {
  auto found = index(ns);
  if (!found) return fail(found.error());
  return (*found)->summary(lo, hi);
}

Result<Position> SqliteDocStore::position_at(const NamespaceId& ns, const Position& lo,
                                             uint64_t offset) {
  auto found = index(ns);
  if (!found) return fail(found.error());
  const RangeIndex& items = **found;
  const size_t first = items.rank(lo);
  // rank never exceeds size, so the subtraction cannot wrap. With 10 items and 7 below lo, offsets
  // 0 to 2 select items 7 to 9, and offset 3 is an error.
  if (offset >= items.size() - first) {
    return fail(Error::invalid_argument("docs: no item at that rank"));
  }
  return items.select(first + static_cast<size_t>(offset));
}

Result<std::vector<SignedEntry>> SqliteDocStore::range_entries(const NamespaceId& ns,
                                                               const Position& lo,
                                                               const Bound& hi) {
  const bool bounded = !hi.is_infinite();
  // Row values compare column by column, and SQLite compares blobs bytewise, so the bounds and the
  // ordering follow (author, key, kind) as positions do.
  return select(
      bounded ? "namespace = ?1 AND (author, key, kind) >= (?2, ?3, ?4) AND "
                "(author, key, kind) < (?5, ?6, ?7) ORDER BY author, key, kind"
              : "namespace = ?1 AND (author, key, kind) >= (?2, ?3, ?4) "
                "ORDER BY author, key, kind",
      [&](SqliteStatement& q) {
        q.bind(1, ns).bind(2, lo.author).bind(3, lo.key).bind(4, static_cast<int64_t>(lo.kind));
        if (bounded) {
          const Position& p = *hi.position;
          q.bind(5, p.author).bind(6, p.key).bind(7, static_cast<int64_t>(p.kind));
        }
      },
      0);
}

// Collects the first column of a query as 32-byte values. One row of another size fails the whole
// call, naming the table.
Result<std::vector<std::array<uint8_t, 32>>> SqliteDocStore::ids(const char* sql,
                                                                 const char* table) {
  auto query = db_.prepare(sql);
  if (!query) return fail(query.error());
  std::vector<std::array<uint8_t, 32>> out;
  for (;;) {
    auto row = query->step();
    if (!row) return fail(row.error());
    if (!*row) return out;
    VOREL_TRY(auto id, key_column(query->blob(0), table));
    out.push_back(id);
  }
}

Status SqliteDocStore::put_author(const AuthorSecret& secret) {
  auto row = db_.prepare("INSERT OR REPLACE INTO authors(id, secret) VALUES(?1, ?2)");
  if (!row) return fail(row.error());
  // The id is derived from the secret, so the two cannot disagree, and storing the same author
  // again rewrites an identical row.
  return row->bind(1, crypto::ed25519_public_from_secret(secret)).bind(2, secret).run();
}

Result<std::optional<AuthorSecret>> SqliteDocStore::get_author(const AuthorId& id) {
  auto query = db_.prepare("SELECT secret FROM authors WHERE id = ?1");
  if (!query) return fail(query.error());
  query->bind(1, id);
  auto row = query->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<AuthorSecret>();
  VOREL_TRY(const AuthorSecret secret, key_column(query->blob(0), "authors"));
  return std::optional(secret);
}

Result<std::vector<AuthorId>> SqliteDocStore::list_authors() {
  return ids("SELECT id FROM authors ORDER BY id", "authors");
}

Status SqliteDocStore::put_namespace(const NamespaceId& id,
                                     const std::optional<NamespaceSecret>& secret) {
  // Every secret that gets past this belongs to the id, so an upsert can only fill in a missing
  // secret or write the same one again.
  if (secret && crypto::ed25519_public_from_secret(*secret) != id) {
    return fail(Error::invalid_argument("namespace secret does not match the namespace id"));
  }
  // One statement: the row is added or upgraded atomically, and a put without a secret leaves a
  // held one in place.
  auto row = db_.prepare(
      "INSERT INTO namespaces(id, secret, created_ns) VALUES(?1, ?2, ?3) "
      "ON CONFLICT(id) DO UPDATE SET secret = COALESCE(excluded.secret, namespaces.secret)");
  if (!row) return fail(row.error());
  row->bind(1, id).bind(3, now_ns());
  if (secret) {
    row->bind(2, *secret);
  } else {
    // NULL marks a read-only document. In the upsert COALESCE then picks the stored secret, if
    // there is one.
    row->bind_null(2);
  }
  return row->run();
}

Result<std::optional<NamespaceRecord>> SqliteDocStore::get_namespace(const NamespaceId& id) {
  auto query = db_.prepare("SELECT secret FROM namespaces WHERE id = ?1");
  if (!query) return fail(query.error());
  query->bind(1, id);
  auto row = query->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<NamespaceRecord>();
  NamespaceRecord record{id, std::nullopt};
  // Tested before the size check, which would report a read-only document as corrupt.
  if (!query->is_null(0)) {
    VOREL_TRY(record.secret, key_column(query->blob(0), "namespaces"));
  }
  return std::optional(std::move(record));
}

Result<std::vector<NamespaceId>> SqliteDocStore::list_namespaces() {
  return ids("SELECT id FROM namespaces ORDER BY id", "namespaces");
}

Status SqliteDocStore::set_download_policy(const NamespaceId& ns, const DownloadPolicy& policy) {
  auto row = db_.prepare(
      "INSERT OR REPLACE INTO download_policy(namespace, mode, filters) VALUES(?1, ?2, ?3)");
  if (!row) return fail(row.error());
  // The mode is stored as its number, so the values of the enumerators must not change while
  // databases hold them.
  return row->bind(1, ns)
      .bind(2, static_cast<int64_t>(policy.mode))
      .bind(3, encode_filters(policy.prefixes))
      .run();
}

Result<DownloadPolicy> SqliteDocStore::download_policy(const NamespaceId& ns) {
  auto query = db_.prepare("SELECT mode, filters FROM download_policy WHERE namespace = ?1");
  if (!query) return fail(query.error());
  query->bind(1, ns);
  auto row = query->step();
  if (!row) return fail(row.error());
  if (!*row) return DownloadPolicy{};
  DownloadPolicy policy;
  const int64_t mode = query->integer(0);
  // Checked before the cast, so that a number naming no mode is reported instead of becoming an
  // enum value that no code handles.
  if (mode != static_cast<int64_t>(DownloadPolicy::Mode::kEverythingExcept) &&
      mode != static_cast<int64_t>(DownloadPolicy::Mode::kNothingExcept)) {
    return fail(corrupt("download_policy"));
  }
  policy.mode = static_cast<DownloadPolicy::Mode>(mode);
  auto prefixes = decode_filters(query->blob(1));
  if (!prefixes) return fail(corrupt("download_policy").caused_by(prefixes.error()));
  policy.prefixes = std::move(*prefixes);
  return policy;
}

Result<std::vector<Hash>> SqliteDocStore::content_hashes() {
  // Tombstones are left out, as they name no content worth keeping. DISTINCT is needed because
  // several entries may carry the same content.
  return ids("SELECT DISTINCT content_hash FROM entries WHERE kind = 0", "entries");
}

}  // namespace vorel::docs
