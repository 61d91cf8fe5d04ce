// What a store keeps beside the entries: author keys, documents with or without their secret,
// download policies, and the content hashes blob collection must keep. Every case runs over the
// in-memory store and the SQLite one; the SQLite one must also keep it all across a reopen and
// report a damaged policy row as an error.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "platform/docs/memory_doc_store.h"
#include "platform/docs/sqlite_doc_store.h"
#include "platform/sqlite/database.h"
#include "tests/platform/docs/fixtures.h"
#include "tests/support/temp_dir.h"

namespace vorel::docs {
namespace {

using testing::bytes;
using testing::tombstone;
using testing::value;
using testing::writer;
using vorel::testing::TempDir;
using Mode = DownloadPolicy::Mode;

// Unwraps a result inside an expression. A failure is recorded with its error text and a default
// value is returned, so the test goes on. The streamed message is evaluated only when the
// expectation fails, so error() is not called on a success.
template <typename T>
T ok(Result<T> result) {
  EXPECT_TRUE(result.has_value()) << result.error().display();
  return result ? std::move(*result) : T{};
}

void ok(const Status& status) { EXPECT_TRUE(status.has_value()) << status.error().display(); }

// Used on expected ids and on content hashes. The author and namespace lists are compared as the
// store returns them, so those must already be in ascending order, while content hashes may come
// in any order.
std::vector<std::array<uint8_t, 32>> sorted(std::vector<std::array<uint8_t, 32>> ids) {
  std::ranges::sort(ids);
  return ids;
}

std::vector<Bytes> prefixes(std::initializer_list<std::string_view> texts) {
  std::vector<Bytes> out;
  for (std::string_view text : texts) out.push_back(bytes(text));
  return out;
}

// A prefix matches a key that starts with it or equals it, and the empty prefix matches every key.
// The mode then decides whether a match excludes the key or admits it; with no prefixes, the mode
// alone decides.
TEST(DownloadPolicy, Wants) {
  using namespace std::literals;
  struct Case {
    Mode mode;
    std::vector<Bytes> prefixes;
    std::string_view key;
    bool wanted;
  };
  // The sv suffix keeps the zero byte in the prefix. As a plain literal it would end at that byte
  // and become "a", which would match the key "a" and turn that case around.
  const Case cases[] = {
      {Mode::kEverythingExcept, {}, "a", true},
      {Mode::kNothingExcept, {}, "a", false},
      {Mode::kEverythingExcept, prefixes({"ab"}), "abc", false},
      {Mode::kEverythingExcept, prefixes({"ab"}), "ab", false},
      {Mode::kEverythingExcept, prefixes({"ab"}), "a", true},
      {Mode::kEverythingExcept, prefixes({"ab"}), "", true},
      {Mode::kNothingExcept, prefixes({"ab", "x"}), "xyz", true},
      {Mode::kNothingExcept, prefixes({"ab", "x"}), "ac", false},
      {Mode::kNothingExcept, prefixes({""}), "", true},
      {Mode::kNothingExcept, prefixes({""}), "anything", true},
      {Mode::kEverythingExcept, prefixes({""}), "anything", false},
      {Mode::kNothingExcept, prefixes({"a\x00"sv}), "a", false},
      {Mode::kNothingExcept, prefixes({"a\x00"sv}), "a\x00\xff"sv, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("key " + std::string(c.key));
    EXPECT_EQ((DownloadPolicy{c.mode, c.prefixes}.wants(bytes(c.key))), c.wanted);
  }
}

// Each test runs once per store kind, on a store freshly opened in SetUp.
class DocsKeys : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { store_ = open(); }

  std::unique_ptr<DocStore> open() {
    if (GetParam() == "memory") return std::make_unique<MemoryDocStore>();
    auto sqlite = SqliteDocStore::open(path());
    EXPECT_TRUE(sqlite) << sqlite.error().display();
    return sqlite ? std::move(*sqlite) : nullptr;
  }
  std::filesystem::path path() const { return dir_.path() / "docs.kvdb"; }

  // Declared before the store so that it is destroyed after it: the database is closed by the time
  // the directory goes.
  TempDir dir_;
  std::unique_ptr<DocStore> store_;
};

// The second author is put first and then again, so the listing shows that order follows the id,
// not insertion, and that a repeat adds nothing. An unknown author is a successful lookup with no
// value, not an error.
TEST_P(DocsKeys, AuthorsAreKeptOnceAndListedById) {
  const auto one = writer(1, 1), two = writer(1, 2);
  ok(store_->put_author(two.author_secret));
  ok(store_->put_author(one.author_secret));
  ok(store_->put_author(two.author_secret));
  EXPECT_EQ(ok(store_->get_author(one.author)), one.author_secret);
  EXPECT_EQ(ok(store_->get_author(two.author)), two.author_secret);
  EXPECT_EQ(ok(store_->get_author(writer(1, 3).author)), std::nullopt);
  EXPECT_EQ(ok(store_->list_authors()), sorted({one.author, two.author}));
}

// The steps build on each other, so their order matters. Document a is first held without a
// secret, then gains it, and a later put without one must not erase it. Document b has its secret
// from the start and must keep it in the same way.
TEST_P(DocsKeys, NamespaceIsUpgradedByItsSecretAndNeverLosesIt) {
  const auto a = writer(1, 1), b = writer(2, 1);
  struct Step {
    const testing::Writer& doc;
    std::optional<NamespaceSecret> secret;
    std::optional<NamespaceSecret> held_after;
  };
  const Step steps[] = {
      {a, std::nullopt, std::nullopt},
      {a, a.namespace_secret, a.namespace_secret},
      {a, std::nullopt, a.namespace_secret},
      {b, b.namespace_secret, b.namespace_secret},
      {b, std::nullopt, b.namespace_secret},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const Step& step = steps[i];
    ok(store_->put_namespace(step.doc.namespace_id, step.secret));
    EXPECT_EQ(ok(store_->get_namespace(step.doc.namespace_id)),
              (NamespaceRecord{step.doc.namespace_id, step.held_after}));
  }
  EXPECT_EQ(ok(store_->list_namespaces()), sorted({a.namespace_id, b.namespace_id}));
}

// A namespace id is the public key of its secret, so the store can tell that the two do not belong
// together. The refused put must leave no trace: the namespace is still unknown afterwards.
TEST_P(DocsKeys, SecretOfAnotherNamespaceIsRefused) {
  const auto a = writer(1, 1), b = writer(2, 1);
  auto refused = store_->put_namespace(a.namespace_id, b.namespace_secret);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::kInvalidArgument);
  EXPECT_EQ(ok(store_->get_namespace(a.namespace_id)), std::nullopt);
  // A read-only document is not upgraded by the wrong secret either.
  ok(store_->put_namespace(a.namespace_id, std::nullopt));
  EXPECT_FALSE(store_->put_namespace(a.namespace_id, b.namespace_secret));
  EXPECT_EQ(ok(store_->get_namespace(a.namespace_id)),
            (NamespaceRecord{a.namespace_id, std::nullopt}));
}

// No namespace is registered here, so policies can be set and read without one, and a namespace
// that has none reads as the default policy.
TEST_P(DocsKeys, DownloadPolicyRoundTrips) {
  const NamespaceId ns = writer(1, 1).namespace_id;
  EXPECT_EQ(ok(store_->download_policy(ns)), DownloadPolicy{});
  // Each policy replaces the one before. The prefixes include bytes that are not valid UTF-8, an
  // empty prefix, and one of 300 bytes, too long for a one-byte length. The last policy has no
  // prefixes, so any left over from earlier would show.
  const DownloadPolicy policies[] = {
      {Mode::kNothingExcept, {}},
      {Mode::kEverythingExcept, prefixes({"a", "ab", "\xff\xfe"})},
      {Mode::kNothingExcept, prefixes({"", "docs/", std::string(300, 'k')})},
      {Mode::kEverythingExcept, {}},
  };
  for (const DownloadPolicy& policy : policies) {
    ok(store_->set_download_policy(ns, policy));
    EXPECT_EQ(ok(store_->download_policy(ns)), policy);
  }
  EXPECT_EQ(ok(store_->download_policy(writer(2, 1).namespace_id)), DownloadPolicy{});
}

// The content "same" is held under two authors but must be listed once. The tombstone at "gone/"
// is newer than "gone/x", 5 against 1, so it removes that value and its hash. The tombstone's own
// hash must not be listed either.
TEST_P(DocsKeys, ContentHashesAreOfHeldValuesOnlyAndEachOnce) {
  const auto a1 = writer(1, 1), a2 = writer(1, 2), b1 = writer(2, 1);
  const SignedEntry shared = value(a1, "k", "same", 1);
  const SignedEntry elsewhere = value(b1, "k", "other", 1);
  // The tombstone comes last so that it meets a value that is already stored.
  for (const SignedEntry& e : {shared, value(a2, "k", "same", 2), elsewhere,
                               value(a1, "gone/x", "deleted", 1), tombstone(a1, "gone/", 5)}) {
    ASSERT_TRUE(store_->insert(e, Origin::kLocal));
  }
  EXPECT_EQ(sorted(ok(store_->content_hashes())),
            sorted({shared.entry.content_hash, elsewhere.entry.content_hash}));
}

// The generator puts the store's name, rather than an index, into the test name.
INSTANTIATE_TEST_SUITE_P(Stores, DocsKeys, ::testing::Values("memory", "sqlite"),
                         [](const auto& info) { return info.param; });

// A snapshot of what a store holds, compared as a whole. Namespaces and policies are filled in
// step, so the same index refers to the same document in both.
struct Held {
  std::vector<AuthorId> authors;
  std::vector<std::optional<NamespaceRecord>> namespaces;
  std::vector<DownloadPolicy> policies;
  std::vector<Hash> hashes;

  bool operator==(const Held&) const = default;
};

// Policies are read only for listed namespaces; one set for an unregistered namespace would not
// appear in the snapshot.
Held held(DocStore& store) {
  Held out{ok(store.list_authors()), {}, {}, sorted(ok(store.content_hashes()))};
  for (const NamespaceId& ns : ok(store.list_namespaces())) {
    out.namespaces.push_back(ok(store.get_namespace(ns)));
    out.policies.push_back(ok(store.download_policy(ns)));
  }
  return out;
}

TEST(SqliteDocsKeys, EverythingIsThereAfterReopening) {
  TempDir dir;
  const auto a = writer(1, 1), b = writer(2, 2);
  Held before;
  {
    // The store lives in this inner block because it must be closed before the same path can be
    // opened again.
    auto store = SqliteDocStore::open(dir.path() / "docs.kvdb");
    ASSERT_TRUE(store);
    DocStore& s = **store;
    ok(s.put_author(a.author_secret));
    ok(s.put_author(b.author_secret));
    ok(s.put_namespace(a.namespace_id, a.namespace_secret));
    ok(s.put_namespace(b.namespace_id, std::nullopt));
    ok(s.set_download_policy(b.namespace_id, {Mode::kNothingExcept, prefixes({"", "x"})}));
    ASSERT_TRUE(s.insert(value(a, "k", "content", 1), Origin::kLocal));
    before = held(s);
    // Guards the comparison below: failed reads give empty defaults, and two empty snapshots would
    // be equal.
    ASSERT_EQ(before.namespaces.size(), 2u);
  }
  auto reopened = SqliteDocStore::open(dir.path() / "docs.kvdb");
  ASSERT_TRUE(reopened);
  EXPECT_EQ(held(**reopened), before);
  // The snapshot lists only author ids, so the secret is checked separately.
  EXPECT_EQ(ok((*reopened)->get_author(a.author)), a.author_secret);
}

// The store holds its database for as long as it is open: a second opener is told so, soon.
TEST(SqliteDocsKeys, ASecondOpenerIsToldTheStoreIsInUse) {
  TempDir dir;
  auto first = SqliteDocStore::open(dir.path() / "docs.kvdb");
  ASSERT_TRUE(first);
  auto second = SqliteDocStore::open(dir.path() / "docs.kvdb");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "the document store " + (dir.path() / "docs.kvdb").string() +
                                          " is in use by another node");
  // Replacing the result destroys the first store and releases the database. The next open then
  // shows that the refusal lasted only as long as the store did.
  first = Result<std::unique_ptr<SqliteDocStore>>();
  EXPECT_TRUE(SqliteDocStore::open(dir.path() / "docs.kvdb"));
}

TEST(SqliteDocsKeys, DamagedPolicyRowIsAnError) {
  using namespace std::literals;
  TempDir dir;
  auto store = SqliteDocStore::open(dir.path() / "docs.kvdb");
  ASSERT_TRUE(store);
  const NamespaceId ns = writer(1, 1).namespace_id;
  // Writes a valid row first, since the UPDATE below can only damage a row that exists.
  ok((*store)->set_download_policy(ns, {Mode::kNothingExcept, prefixes({"a"})}));

  struct Damage {
    std::string_view what;
    int64_t mode;
    std::optional<std::string_view> filters;  // absent: NULL
  };
  // Filters are stored as a count, then each prefix as its length and bytes. The row "\x02\x01a"
  // announces two prefixes and holds one, "\x01\x7f" announces 127 bytes where three follow, and
  // "\x01\x01ab" leaves "b" unread. Counts take seven bits per byte, so ten bytes overflow 64
  // bits, and the huge count is 4294967295 with nothing behind it. The literals are split because
  // a hex escape would otherwise swallow the letter that follows.
  const Damage damages[] = {
      {"no count", 1, ""},
      {"null filters", 1, std::nullopt},
      {"fewer prefixes than counted", 1, "\x02\x01"
                                         "a"sv},
      {"length past the end", 1, "\x01\x7f"
                                 "abc"sv},
      {"count past 64 bits", 1, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f"sv},
      {"huge count", 1, "\xff\xff\xff\xff\x0f"sv},
      {"trailing bytes", 1, "\x01\x01"
                            "ab"sv},
      {"unknown mode", 7, "\x00"sv},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(std::string(d.what));
    // The store holds its database exclusively: the damage is done while it is closed.
    store = Result<std::unique_ptr<SqliteDocStore>>();
    {
      // The raw connection and its statement end with this block, so the store can take the
      // database again afterwards.
      auto raw = sqlite::SqliteDb::open(dir.path() / "docs.kvdb");
      ASSERT_TRUE(raw) << raw.error().display();
      auto update =
          raw->prepare("UPDATE download_policy SET mode = ?1, filters = ?2 WHERE namespace = ?3");
      ASSERT_TRUE(update);
      update->bind(1, d.mode).bind(3, ns);
      if (d.filters) {
        update->bind(
            2, std::span(reinterpret_cast<const uint8_t*>(d.filters->data()), d.filters->size()));
      } else {
        update->bind_null(2);
      }
      ASSERT_TRUE(update->run());
    }
    store = SqliteDocStore::open(dir.path() / "docs.kvdb");
    // Opening must still succeed: the damage to one policy row surfaces only when that policy is
    // read.
    ASSERT_TRUE(store) << store.error().display();
    auto read = (*store)->download_policy(ns);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), ErrorKind::kProtocol);
    // The message has to name the table, so that the damaged place can be found from the error
    // alone.
    EXPECT_NE(read.error().display().find("download_policy"), std::string::npos)
        << read.error().display();
  }
  // A damaged row is replaced by the next policy set.
  ok((*store)->set_download_policy(ns, DownloadPolicy{}));
  EXPECT_EQ(ok((*store)->download_policy(ns)), DownloadPolicy{});
}

}  // namespace
}  // namespace vorel::docs
