// Reconciliation between two in-memory stores: random sets with a known difference converge
// within a bounded number of messages, a repeated run sends nothing, deletes travel, peers'
// invalid entries and oversized or endless exchanges are refused.
#include "platform/docs/reconcile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <tuple>

#include "platform/crypto/blake3_hash.h"
#include "platform/docs/byte_io.h"
#include "tests/platform/docs/fixtures.h"

namespace vorel::docs {
namespace {

using testing::writer;

struct Exchange {
  ReconcileStats initiator;
  ReconcileStats responder;
  std::optional<Error> error;
};

// Carries the messages between the two sessions until both are finished or one fails.
Exchange reconcile(DocStore& a, DocStore& b, const NamespaceId& ns, ReconcileLimits limits = {}) {
  auto initiator = ReconcileSession::initiator(a, ns, limits);
  auto responder = ReconcileSession::responder(b, ns, limits);
  Exchange run;
  auto first = initiator.start();
  if (!first) {
    run.error = first.error();
    return run;
  }
  Bytes message = std::move(*first);
  bool to_responder = true;
  for (;;) {
    auto answer = (to_responder ? responder : initiator).on_message(message);
    if (!answer) {
      run.error = answer.error();
      break;
    }
    if (!answer->has_value()) break;
    message = std::move(**answer);
    to_responder = !to_responder;
  }
  run.initiator = initiator.stats();
  run.responder = responder.stats();
  if (!run.error) {
    EXPECT_TRUE(initiator.finished());
    EXPECT_TRUE(responder.finished());
    EXPECT_EQ(run.initiator.bytes_sent, run.responder.bytes_received);
    EXPECT_EQ(run.responder.bytes_sent, run.initiator.bytes_received);
  }
  return run;
}

// The whole order's fingerprint opens; each answer cuts a differing range by 16 until the parts
// are at most 32 items; then ids, the answer, the delivery and the empty message that ends it.
uint32_t round_bound(size_t n) {
  const double levels = std::ceil(std::log(std::max<double>(n, 32) / 32) / std::log(16));
  return 5 + static_cast<uint32_t>(levels);
}

const std::vector<testing::Writer>& writers() {
  static const std::vector<testing::Writer> w = {writer(1, 1), writer(1, 2), writer(1, 3)};
  return w;
}

const NamespaceId& ns() { return writers()[0].namespace_id; }

// Entries every store holds before the exchange, so none of them is verified.
const std::vector<SignedEntry>& shared_entries() {
  static const std::vector<SignedEntry> shared = [] {
    std::mt19937_64 rng(1);
    return testing::unsigned_values(writers(), 10000, rng);
  }();
  return shared;
}

// Signed entries for one side or the other to hold alone; cases build their own stores, so they
// take them from the same pool rather than sign their own.
const std::vector<SignedEntry>& signed_entries() {
  static const std::vector<SignedEntry> pool = [] {
    std::mt19937_64 rng(2);
    return testing::random_values(writers(), 2000, rng);
  }();
  return pool;
}

// The first `only_a` of the pool and the `only_b` after them.
std::pair<std::span<const SignedEntry>, std::span<const SignedEntry>> apart(size_t only_a,
                                                                            size_t only_b) {
  const auto pool = std::span(signed_entries());
  return {pool.first(only_a), pool.subspan(only_a, only_b)};
}

// A store with the first `n` shared entries; loaded once per size and copied.
MemoryDocStore shared_store(size_t n) {
  static std::map<size_t, MemoryDocStore> loaded;
  auto it = loaded.find(n);
  if (it == loaded.end()) {
    it = loaded.emplace(n, MemoryDocStore{}).first;
    for (const SignedEntry& e : std::span(shared_entries()).first(n)) {
      EXPECT_EQ(it->second.insert(e, Origin::kLocal)->status, InsertStatus::kInserted);
    }
  }
  return it->second;
}

void insert_all(DocStore& store, std::span<const SignedEntry> entries) {
  for (const SignedEntry& e : entries) {
    auto r = store.insert(e, Origin::kLocal);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->status, InsertStatus::kInserted);
  }
}

struct Sizes {
  size_t shared;
  size_t only_a;
  size_t only_b;
};

TEST(DocsReconcile, ConvergesWithinTheRoundBound) {
  const Sizes table[] = {{0, 0, 0},     {0, 20, 0},       {0, 0, 200},
                         {0, 100, 100}, {10000, 1, 0},    {10000, 0, 1},
                         {10000, 1, 1}, {10000, 37, 500}, {10000, 1000, 1000}};
  for (const Sizes& s : table) {
    SCOPED_TRACE(::testing::Message() << s.shared << " shared, " << s.only_a << " / " << s.only_b);
    MemoryDocStore a = shared_store(s.shared);
    MemoryDocStore b = shared_store(s.shared);
    const auto [only_a, only_b] = apart(s.only_a, s.only_b);
    insert_all(a, only_a);
    insert_all(b, only_b);

    const Exchange first = reconcile(a, b, ns());
    ASSERT_FALSE(first.error) << first.error->message();
    const auto all = testing::all_entries(a, ns());
    EXPECT_EQ(all.size(), s.shared + s.only_a + s.only_b);
    EXPECT_EQ(testing::all_entries(b, ns()), all);
    EXPECT_LE(first.initiator.rounds, round_bound(all.size()));
    EXPECT_EQ(first.initiator.rounds, first.responder.rounds);
    // Each missing entry travels once, and nothing else does.
    EXPECT_EQ(first.responder.entries_received, s.only_a);
    EXPECT_EQ(first.initiator.entries_received, s.only_b);
    EXPECT_EQ(first.initiator.entries_refused + first.responder.entries_refused, 0u);

    const Exchange second = reconcile(a, b, ns());
    ASSERT_FALSE(second.error);
    EXPECT_EQ(testing::all_entries(b, ns()), all);
    EXPECT_EQ(second.initiator.rounds, 2u);
    EXPECT_EQ(second.initiator.entries_sent + second.responder.entries_sent, 0u);
  }
}

TEST(DocsReconcile, DeletesTravel) {
  MemoryDocStore a, b;
  const auto shared = std::span(shared_entries()).first(3000);
  insert_all(a, shared);
  insert_all(b, shared);
  size_t removed = 0;
  for (size_t i = 0; i < shared.size(); i += 100) {
    const Entry& target = shared[i].entry;
    const auto& w = *std::find_if(writers().begin(), writers().end(),
                                  [&](const auto& w) { return w.author == target.author; });
    auto t = make_tombstone({w.namespace_secret, w.author_secret}, std::span(target.key).first(2),
                            target.timestamp + 1);
    ASSERT_TRUE(t.has_value());
    auto outcome = a.insert(*t, Origin::kLocal);
    ASSERT_TRUE(outcome.has_value());
    removed += outcome->removed;
  }
  ASSERT_GE(removed, 30u);
  const Exchange run = reconcile(b, a, ns());
  ASSERT_FALSE(run.error) << run.error->message();
  // The values a deleted reach it as obsolete, before any check of their signatures.
  EXPECT_EQ(run.initiator.entries_refused + run.responder.entries_refused, 0u);
  EXPECT_EQ(testing::all_entries(b, ns()), testing::all_entries(a, ns()));
  EXPECT_EQ(testing::all_entries(b, ns()).size(), 3000 - removed + 30);
}

TEST(DocsReconcile, PeersInvalidEntriesAreRefused) {
  const auto& w = writers()[0];
  const auto other_ns = writer(2, 1);
  const Position top{AuthorId{}, {}, Kind::kValue};
  struct Case {
    const char* name;
    SignedEntry entry;
    Bound upper;
    bool stored;
  };
  SignedEntry bad_author_sig = testing::value(w, "k", "v", 1);
  bad_author_sig.author_signature[10] ^= 4;
  SignedEntry bad_namespace_sig = testing::value(w, "k", "v", 1);
  bad_namespace_sig.namespace_signature[63] ^= 1;
  AuthorId highest;
  highest.fill(0xff);
  const Bound everything = Bound::at(Position{highest, {}, Kind::kValue});
  const Case cases[] = {
      {"valid", testing::value(w, "k", "v", 1), everything, true},
      {"author signature", bad_author_sig, everything, false},
      {"namespace signature", bad_namespace_sig, everything, false},
      {"other namespace", testing::value(other_ns, "k", "v", 1), everything, false},
      {"outside its range", testing::value(w, "k", "v", 1), Bound::at(top), false},
  };
  for (const Case& c : cases) {
    MemoryDocStore store;
    auto responder = ReconcileSession::responder(store, ns());
    // The delivery claims what the store will hold when it takes exactly what it should, so
    // that a refusal is the only thing the answer can show.
    DeliverRange delivered{{c.entry}, {}, c.stored ? 1u : 0u};
    if (c.stored) delivered.fingerprint = truncated(item_hash(c.entry.entry), kFingerprintSize);
    const Bytes message = encode_message({Range{c.upper, std::move(delivered)}});
    auto answer = responder.on_message(message);
    ASSERT_TRUE(answer.has_value()) << c.name;
    ASSERT_TRUE(answer->has_value()) << c.name;
    EXPECT_TRUE((*answer)->empty()) << c.name;
    EXPECT_EQ(responder.stats().entries_received, 1u) << c.name;
    EXPECT_EQ(responder.stats().entries_refused, c.stored ? 0u : 1u) << c.name;
    EXPECT_EQ(testing::all_entries(store, ns()).size(), c.stored ? 1u : 0u) << c.name;
    EXPECT_TRUE(testing::all_entries(store, other_ns.namespace_id).empty()) << c.name;
  }
}

// Carries `message` to `to`, then the answers back and forth, until one side ends the exchange.
void carry(Bytes message, ReconcileSession& to, ReconcileSession& from) {
  ReconcileSession* receiver = &to;
  ReconcileSession* sender = &from;
  for (;;) {
    auto answer = receiver->on_message(message);
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    if (!answer->has_value()) return;
    message = std::move(**answer);
    std::swap(receiver, sender);
  }
}

// Short ids that agree while the items differ, and a delivery after which the range does not
// come out as its sender said, are gone over with whole hashes until both sides agree.
TEST(DocsReconcile, IdsThatAgreeByChanceAreGoneOverWithWholeHashes) {
  const SignedEntry& mine = signed_entries()[0];
  const SignedEntry& theirs = signed_entries()[1];
  const Hash my_hash = item_hash(mine.entry);
  using Payload = decltype(Range{}.payload);
  struct Case {
    const char* name;
    Payload claim;  // b's, for the whole order
  };
  const Case cases[] = {
      // b's item has, by chance, the short id of a's.
      {"ids", IdsRange{4, {truncated(my_hash, 4)}}},
      // b's range holds its own item, which a was to have delivered to it.
      {"delivery", DeliverRange{{}, truncated(item_hash(theirs.entry), kFingerprintSize), 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryDocStore a, b;
    insert_all(a, {&mine, 1});
    insert_all(b, {&theirs, 1});
    auto a_side = ReconcileSession::responder(a, ns());
    auto b_side = ReconcileSession::responder(b, ns());
    auto answer = a_side.on_message(encode_message({Range{Bound::infinity(), c.claim}}));
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->has_value());
    auto decoded = decode_message(**answer);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, (ReconcileMessage{Range{Bound::infinity(), IdsRange{32, {my_hash}}}}));
    carry(std::move(**answer), b_side, a_side);
    EXPECT_TRUE(a_side.finished());
    EXPECT_TRUE(b_side.finished());
    EXPECT_EQ(testing::all_entries(a, ns()).size(), 2u);
    EXPECT_EQ(testing::all_entries(a, ns()), testing::all_entries(b, ns()));
    EXPECT_EQ(a_side.stats().entries_sent, 1u);
    EXPECT_EQ(b_side.stats().entries_sent, 1u);
  }
}

TEST(DocsReconcile, CapsAndMalformedMessagesEndTheSession) {
  {
    MemoryDocStore store;
    auto responder = ReconcileSession::responder(store, ns());
    // Refused on its size before a byte of it is read, so it is never written either.
    const auto over_cap = std::make_unique_for_overwrite<uint8_t[]>(kMaxMessageSize + 1);
    auto over = responder.on_message(std::span(over_cap.get(), kMaxMessageSize + 1));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().kind(), ErrorKind::kProtocol);
    EXPECT_FALSE(responder.on_message({}).has_value());
  }
  {
    MemoryDocStore store;
    auto responder = ReconcileSession::responder(store, ns());
    auto garbage = responder.on_message(Bytes{0, 1, 2, 3});
    ASSERT_FALSE(garbage.has_value());
    EXPECT_EQ(garbage.error().kind(), ErrorKind::kProtocol);
    EXPECT_FALSE(responder.on_message({}).has_value());
  }
  // b lacks ten of a's entries; each capped exchange starts from fresh stores, as a failed one
  // may have carried part of the difference.
  auto capped = [&](ReconcileLimits limits) {
    MemoryDocStore a = shared_store(4990);
    MemoryDocStore b = shared_store(4990);
    insert_all(a, apart(10, 0).first);
    return reconcile(a, b, ns(), limits);
  };
  const Exchange uncapped = capped({});
  EXPECT_FALSE(uncapped.error);
  EXPECT_EQ(uncapped.responder.entries_received, 10u);
  EXPECT_EQ(uncapped.responder.entries_refused, 0u);
  const Exchange few_rounds = capped({.max_rounds = 3});
  ASSERT_TRUE(few_rounds.error.has_value());
  EXPECT_EQ(few_rounds.error->kind(), ErrorKind::kProtocol);
  // The first message carries one fingerprint; the answer carries 16, which do not fit.
  const Exchange small_messages = capped({.max_message_size = 200});
  ASSERT_TRUE(small_messages.error.has_value());
  EXPECT_EQ(small_messages.error->kind(), ErrorKind::kProtocol);
  EXPECT_EQ(small_messages.responder.bytes_sent, 0u);
}

size_t wire_size(const SignedEntry& e) {
  Bytes out;
  encode_entry(e, out);
  return out.size();
}

// Shared entries carry no valid signatures: signing 100,000 of them would dominate the run, and
// a receiver never verifies an entry it already holds. The differing ones are signed.
TEST(DocsReconcile, HundredThousandSharedThousandEachSide) {
  std::mt19937_64 rng(3);
  std::vector<SignedEntry> shared(100000);
  for (SignedEntry& s : shared) {
    Entry& e = s.entry;
    e.namespace_id = ns();
    e.author = writers()[rng() % writers().size()].author;
    e.key.resize(16);
    for (auto& byte : e.key) byte = static_cast<uint8_t>(rng());
    e.timestamp = rng() % 1000000;
    const uint64_t content = rng();
    e.content_hash = crypto::blake3(std::span(reinterpret_cast<const uint8_t*>(&content), 8));
    e.content_length = 8;
  }
  // In their order (all values: by author, then key), each insertion walks where the last one
  // did.
  std::sort(shared.begin(), shared.end(), [](const SignedEntry& x, const SignedEntry& y) {
    return std::tie(x.entry.author, x.entry.key) < std::tie(y.entry.author, y.entry.key);
  });
  MemoryDocStore a;
  insert_all(a, shared);
  MemoryDocStore b = a;
  const auto [only_a, only_b] = apart(1000, 1000);
  insert_all(a, only_a);
  insert_all(b, only_b);
  uint64_t entry_bytes = 0;
  for (const SignedEntry& e : only_a) entry_bytes += wire_size(e);
  for (const SignedEntry& e : only_b) entry_bytes += wire_size(e);
  const uint64_t naive_bytes = 32 * 101000 + entry_bytes;

  const auto t0 = std::chrono::steady_clock::now();
  const Exchange run = reconcile(a, b, ns());
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(run.error) << run.error->message();
  EXPECT_EQ(*a.summarize(ns(), Position{}, Bound::infinity()),
            *b.summarize(ns(), Position{}, Bound::infinity()));
  EXPECT_EQ(a.summarize(ns(), Position{}, Bound::infinity())->count, 102000u);
  EXPECT_EQ(run.initiator.entries_refused + run.responder.entries_refused, 0u);
  EXPECT_LE(run.initiator.rounds, round_bound(102000));
  // Each missing entry travels once.
  EXPECT_EQ(run.initiator.entries_sent, 1000u);
  EXPECT_EQ(run.responder.entries_sent, 1000u);
  const uint64_t sent = run.initiator.bytes_sent + run.responder.bytes_sent;
  // The entries are what both exchanges must carry; the rest is what reconciling costs.
  const double ratio =
      static_cast<double>(sent - entry_bytes) / static_cast<double>(naive_bytes - entry_bytes);
  std::printf(
      "reconcile 100000 shared + 1000 each side: %u messages, %.1f ms; initiator "
      "sent %llu bytes, responder %llu, naive %llu, of which entries %llu; beyond the entries "
      "%.3f of the naive, in all %.3f\n",
      run.initiator.rounds, elapsed.count(),
      static_cast<unsigned long long>(run.initiator.bytes_sent),
      static_cast<unsigned long long>(run.responder.bytes_sent),
      static_cast<unsigned long long>(naive_bytes), static_cast<unsigned long long>(entry_bytes),
      ratio, static_cast<double>(sent) / static_cast<double>(naive_bytes));
  // Bytes, not time: how fast it runs against the naive exchange is a benchmark's question.
  EXPECT_LE(ratio, 0.1);
}

}  // namespace
}  // namespace vorel::docs
