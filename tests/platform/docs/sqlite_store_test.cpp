// The document store kept in SQLite: the same answers as the in-memory store for any sequence of
// writes, and everything acknowledged still there after the store is reopened.
#include "platform/docs/sqlite_doc_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "platform/docs/memory_doc_store.h"
#include "tests/platform/docs/fixtures.h"
#include "tests/support/temp_dir.h"

namespace vorel::docs {
namespace {

using testing::bytes;
using testing::tombstone;
using testing::value;
using testing::writer;
using vorel::testing::TempDir;

// Writes over a few authors and short keys with shared prefixes, so that values replace each
// other and tombstones cover several keys; one in eight is a tombstone.
std::vector<SignedEntry> random_writes(size_t count, uint64_t seed) {
  // The standard fixes the output of mt19937_64, and each draw below is reduced with a plain
  // remainder instead of a library distribution, whose results may differ between implementations.
  // A failing seed therefore replays the same writes everywhere.
  std::mt19937_64 rng(seed);
  const std::vector<testing::Writer> writers = {writer(1, 1), writer(1, 2), writer(1, 3)};
  // The keys holding byte 0xff test the upper end of a prefix scan: raising the last byte by one
  // gives no bound for "\xff", and for "b\xff" the carry has to reach the "b".
  const std::vector<std::string> keys = {"", "a", "ab", "abc", "abd", "b", "b\xff", "\xff"};
  std::vector<SignedEntry> writes;
  for (size_t i = 0; i < count; ++i) {
    const auto& w = writers[rng() % writers.size()];
    const std::string& key = keys[rng() % keys.size()];
    // Only 200 timestamps, 1000 to 1199, so writes arrive out of time order and some share a
    // timestamp.
    const uint64_t timestamp = 1000 + rng() % 200;
    writes.push_back(rng() % 8 == 0 ? tombstone(w, key, timestamp)
                                    : value(w, key, "v" + std::to_string(rng() % 5), timestamp));
  }
  return writes;
}

// A result's value, failing the test on an error.
template <typename T>
T ok(Result<T> result) {
  // The message is built only when the expectation fails, so error() is not called on a result
  // that holds a value.
  EXPECT_TRUE(result.has_value()) << result.error().display();
  // An empty T lets the caller's comparison go on after an error. Two failed calls would then
  // compare equal, but the expectation above has already failed the test for each.
  return result ? std::move(*result) : T{};
}

// Both stores must have been given the same writes beforehand. A failed ASSERT in here leaves only
// this function, and the calling test carries on.
void expect_same_answers(DocStore& expected, DocStore& actual, const NamespaceId& ns) {
  const AuthorId author = writer(1, 2).author;
  // Each string serves both as a prefix and as a whole key. No generated key starts with "zz",
  // which covers the answer for nothing found.
  for (const std::string prefix : {"", "a", "ab", "b", "\xff", "zz"}) {
    SCOPED_TRACE("prefix " + prefix);
    const Bytes p = bytes(prefix);
    EXPECT_EQ(ok(actual.query_key(ns, p, 0)), ok(expected.query_key(ns, p, 0)));
    EXPECT_EQ(ok(actual.query_prefix(ns, p, 0)), ok(expected.query_prefix(ns, p, 0)));
    EXPECT_EQ(ok(actual.query_prefix(ns, p, 2)), ok(expected.query_prefix(ns, p, 2)));
    EXPECT_EQ(ok(actual.query_latest(ns, p, 0)), ok(expected.query_latest(ns, p, 0)));
    EXPECT_EQ(ok(actual.query_latest(ns, p, 1)), ok(expected.query_latest(ns, p, 1)));
    EXPECT_EQ(ok(actual.get_exact(ns, author, p)), ok(expected.get_exact(ns, author, p)));
  }
  EXPECT_EQ(ok(actual.query_author(ns, author, 0)), ok(expected.query_author(ns, author, 0)));
  const Position start{};
  EXPECT_EQ(ok(actual.range_entries(ns, start, Bound::infinity())),
            ok(expected.range_entries(ns, start, Bound::infinity())));
  auto all = expected.summarize(ns, start, Bound::infinity());
  ASSERT_TRUE(all);
  EXPECT_EQ(ok(actual.summarize(ns, start, Bound::infinity())), *all);
  // Every held position becomes a cut: the summary from it onwards and the entries up to it must
  // both agree, so an edge that is off by one entry shows. An empty namespace skips the loop.
  for (uint64_t rank = 0; rank < all->count; ++rank) {
    auto at = expected.position_at(ns, start, rank);
    ASSERT_TRUE(at);
    EXPECT_EQ(ok(actual.position_at(ns, start, rank)), *at);
    EXPECT_EQ(ok(actual.summarize(ns, *at, Bound::infinity())),
              ok(expected.summarize(ns, *at, Bound::infinity())));
    EXPECT_EQ(ok(actual.range_entries(ns, start, Bound::at(*at))),
              ok(expected.range_entries(ns, start, Bound::at(*at))));
  }
}

TEST(SqliteDocStore, AnswersAsTheMemoryStoreDoesForAnySequenceOfWrites) {
  for (uint64_t seed : {1, 2, 3}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // Declared before the store, so it is destroyed after it, and each seed starts from an empty
    // directory.
    TempDir dir;
    auto sqlite = SqliteDocStore::open(dir.path() / "docs.kvdb");
    ASSERT_TRUE(sqlite) << sqlite.error().display();
    MemoryDocStore memory;
    const NamespaceId ns = writer(1, 1).namespace_id;
    // The range index is built from the table part-way, then kept current by the inserts.
    const auto writes = random_writes(120, seed);
    for (size_t i = 0; i < writes.size(); ++i) {
      const Origin origin = i % 2 ? Origin::kRemote : Origin::kLocal;
      EXPECT_EQ(ok((*sqlite)->insert(writes[i], origin)), ok(memory.insert(writes[i], origin)));
      // With 120 writes this runs once, right after index 60, leaving 59 inserts to update the
      // built index. Its answer is dropped because only the building matters here.
      if (i == writes.size() / 2) (void)(*sqlite)->summarize(ns, Position{}, Bound::infinity());
    }
    expect_same_answers(memory, **sqlite, ns);
  }
}

TEST(SqliteDocStore, ReopenedStoreHoldsEveryAcknowledgedEntry) {
  TempDir dir;
  const NamespaceId ns = writer(1, 1).namespace_id;
  MemoryDocStore memory;
  const auto writes = random_writes(60, 7);
  {
    // The inner scope destroys this store before the same path is opened again, while the
    // directory and the memory store outlive it.
    auto sqlite = SqliteDocStore::open(dir.path() / "docs.kvdb");
    ASSERT_TRUE(sqlite);
    for (const auto& w : writes) {
      ASSERT_TRUE((*sqlite)->insert(w, Origin::kLocal));
      ASSERT_TRUE(memory.insert(w, Origin::kLocal));
    }
  }
  auto reopened = SqliteDocStore::open(dir.path() / "docs.kvdb");
  ASSERT_TRUE(reopened);
  // Nothing has been inserted since reopening, so these answers can come only from what the file
  // kept.
  expect_same_answers(memory, **reopened, ns);
  // Held entries are recognised as such, not stored twice.
  EXPECT_EQ((*reopened)->insert(writes.back(), Origin::kRemote)->status,
            memory.insert(writes.back(), Origin::kRemote)->status);
}

TEST(SqliteDocStore, ForgedRemoteEntryIsRefusedAndNotStored) {
  TempDir dir;
  auto sqlite = SqliteDocStore::open(dir.path() / "docs.kvdb");
  ASSERT_TRUE(sqlite);
  SignedEntry forged = value(writer(1, 1), "k", "content", 5);
  // Flipping a bit always changes the signature, whereas assigning a fixed byte might happen to
  // match it. The refusal comes back as a status inside a successful result, not as an error.
  forged.author_signature[0] ^= 1;
  EXPECT_EQ((*sqlite)->insert(forged, Origin::kRemote)->status, InsertStatus::kRefused);
  EXPECT_EQ(ok((*sqlite)->get_exact(forged.entry.namespace_id, forged.entry.author, bytes("k"))),
            std::optional<SignedEntry>());
}

// Committed pages reach the database file while the store stays open and nobody reads: the
// store's own thread checkpoints the WAL, not the writer's commits.
TEST(SqliteDocStore, TheWalIsCheckpointedWhileTheStoreIsOpen) {
  TempDir dir;
  const auto path = dir.path() / "docs.kvdb";
  auto store = SqliteDocStore::open(path);
  ASSERT_TRUE(store);
  const auto empty = std::filesystem::file_size(path);
  const auto w = writer(1, 1);
  std::vector<SignedEntry> entries;
  for (int i = 0; i < 2000; ++i) entries.push_back(value(w, "k" + std::to_string(i), "v", 1000 + i));
  ASSERT_TRUE((*store)->insert_all(entries, Origin::kLocal));
  bool copied = false;
  for (int i = 0; i < 200 && !copied; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    copied = std::filesystem::file_size(path) > empty + 100 * 1024;
  }
  EXPECT_TRUE(copied) << "the database file stayed at " << std::filesystem::file_size(path);
  // A second opener is still refused while the store is open (the lock file, not SQLite, says so).
  EXPECT_FALSE(SqliteDocStore::open(path));
}

TEST(SqliteDocStore, OpenFailsWithSqlitesMessage) {
  TempDir dir;
  // SQLite creates a missing database file but not missing directories, so this path cannot be
  // opened.
  auto missing = SqliteDocStore::open(dir.path() / "no" / "such" / "docs.kvdb");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().display().find("unable to open"), std::string::npos)
      << missing.error().display();
}

}  // namespace
}  // namespace vorel::docs
