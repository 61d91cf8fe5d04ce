// Documents between real nodes on loopback: a join by ticket syncs and raises its events in
// order, live writes travel over the swarm, and a peer that breaks the sync protocol is cut off
// without harm to the node or to its other documents.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/src/lib/docs_service/docs_client.h"
#include "core/src/lib/docs_service/docs_engine.h"
#include "core/src/lib/node/service_clients.h"
#include "platform/blobs/store.h"
#include "platform/docs/entry.h"
#include "platform/docs/reconcile_message.h"
#include "platform/docs/sync_frames.h"
#include "platform/crypto/ed25519.h"
#include "platform/net/identity.h"
#include "platform/runtime/time.h"
#include "tests/support/co_assert.h"
#include "tests/support/core_loopback.h"
#include "tests/support/run_task.h"

namespace vorel {
namespace {

using docs_service::CoreDoc;
using docs_service::CoreDocEvent;
using docs_service::CoreDocEventReceiver;
using docs_service::CoreDocsClient;
using docs_service::CoreDownloadPolicy;
using docs_service::DocCapability;
using docs_service::DownloadMode;
using runtime::Task;
namespace doc_event = docs_service::doc_event;

using Bytes = std::vector<uint8_t>;

Bytes bytes(std::string_view text) { return {text.begin(), text.end()}; }

const std::vector<uint8_t> kDocsAlpn(docs::kDocsAlpn.begin(), docs::kDocsAlpn.end());

node::CoreNode make_node() {
  std::optional<node::CoreNode> made;
  testing::run_task([&]() -> Task<void> {
    auto node = co_await node::CoreNode::create(std::nullopt, {}, testing::loopback_config({}));
    CO_ASSERT(node.has_value());
    made = std::move(*node);
  }());
  return *made;
}

// The node's id, which is also its default author's.
net::EndpointId id_of(const node::CoreNode& node) { return *net::parse_endpoint_id(node.node_id()); }

void introduce(const node::CoreNode& a, const node::CoreNode& b) {
  ASSERT_TRUE(a.add_node_addr(b).has_value());
  ASSERT_TRUE(b.add_node_addr(a).has_value());
}

// The next event, waiting at most 10 s.
Task<std::optional<CoreDocEvent>> next_event(const CoreDocEventReceiver& events) {
  auto got = co_await runtime::with_timeout(std::chrono::seconds(10), events.recv());
  if (!got || !*got || !**got) co_return std::nullopt;
  co_return std::move(***got);
}

using Events = std::vector<CoreDocEvent>;

// Events until `done(seen)` holds (the last one included); nullopt if it does not come.
template <typename Done>
Task<std::optional<Events>> events_until_seen(const CoreDocEventReceiver& events, Done done) {
  Events seen;
  std::vector<size_t> kinds;  // for the failure message
  for (;;) {
    auto event = co_await next_event(events);
    if (!event) {
      ADD_FAILURE() << "event kinds (by index) before the end: "
                    << ::testing::PrintToString(kinds);
      co_return std::nullopt;
    }
    kinds.push_back(event->index());
    seen.push_back(std::move(*event));
    if (done(seen)) co_return seen;
  }
}

// Events until one of kind `Last` (included).
template <typename Last>
Task<std::optional<Events>> events_until(const CoreDocEventReceiver& events) {
  return events_until_seen(
      events, [](const Events& seen) { return std::holds_alternative<Last>(seen.back()); });
}

template <typename Kind>
bool is(const CoreDocEvent& event) {
  return std::holds_alternative<Kind>(event);
}

class DocsSync : public ::testing::Test {
 protected:
  void SetUp() override {
    alice_ = make_node();
    bob_ = make_node();
    introduce(*alice_, *bob_);
  }
  void TearDown() override {
    testing::run_task([this]() -> Task<void> {
      co_await alice_->close();
      co_await bob_->close();
    }());
  }

  std::optional<node::CoreNode> alice_;
  std::optional<node::CoreNode> bob_;
};

TEST_F(DocsSync, JoinByTicketSyncsWithEventsInOrderThenLiveWritesArrive) {
  testing::run_task([this]() -> Task<void> {
    CoreDocsClient alice = node::docs_client(*alice_);
    CoreDocsClient bob = node::docs_client(*bob_);
    auto doc = co_await alice.create();
    CO_ASSERT(doc.has_value());
    const docs::AuthorId author = id_of(*alice_);
    for (const char* key : {"a/1", "a/2", "b/1"}) {
      auto written = co_await doc->set_bytes(author, bytes(key), bytes(std::string("v-") + key));
      CO_ASSERT(written.has_value());
    }
    auto ticket = co_await doc->share(DocCapability::Kind::kWrite, true);
    CO_ASSERT(ticket.has_value());

    auto joined = co_await bob.join_and_subscribe(*ticket);
    CO_ASSERT(joined.has_value());
    auto& [bobs_doc, events] = *joined;
    // Until every content is here and a run said so. Under load the neighbour coming up may
    // start a second run after the first: it finds nothing new and reports at once that it
    // has nothing pending, so the first such report may come before the first run's content.
    auto seen = co_await events_until_seen(events, [](const Events& seen) {
      return std::count_if(seen.begin(), seen.end(), is<doc_event::ContentReady>) == 3 &&
             is<doc_event::PendingContentReady>(seen.back());
    });
    CO_ASSERT(seen.has_value());
    // Each entry arrives before its content.
    EXPECT_EQ(std::count_if(seen->begin(), seen->end(), is<doc_event::InsertRemote>), 3);
    EXPECT_GE(std::count_if(seen->begin(), seen->end(), is<doc_event::SyncFinished>), 1);
    const auto first_ready = std::find_if(seen->begin(), seen->end(), is<doc_event::ContentReady>);
    const auto first_insert = std::find_if(seen->begin(), seen->end(), is<doc_event::InsertRemote>);
    EXPECT_LT(first_insert, first_ready);
    // Every remote entry came from Alice, and the run was with her.
    const net::EndpointId alice_id = id_of(*alice_);
    for (const auto& event : *seen) {
      if (auto* remote = std::get_if<doc_event::InsertRemote>(&event)) {
        EXPECT_EQ(remote->from, alice_id);
        EXPECT_EQ(remote->entry.author_id, author);
      }
      if (auto* synced = std::get_if<doc_event::SyncFinished>(&event)) {
        EXPECT_EQ(synced->peer, alice_id);
      }
    }

    auto value = co_await bobs_doc.get_exact(author, bytes("a/2"));
    CO_ASSERT(value.has_value() && value->has_value());
    EXPECT_EQ(**value, bytes("v-a/2"));

    // Written after the join: it comes over the swarm.
    auto later = co_await doc->set_bytes(author, bytes("c"), bytes("live"));
    CO_ASSERT(later.has_value());
    std::optional<CoreDocEvent> event;
    const doc_event::InsertRemote* remote = nullptr;
    do {
      event = co_await next_event(events);
      remote = event ? std::get_if<doc_event::InsertRemote>(&*event) : nullptr;
    } while (event && !(remote && remote->entry.key == bytes("c")));
    CO_ASSERT(event.has_value());
    EXPECT_EQ(remote->from, alice_id);
    EXPECT_EQ(remote->entry.content_hash, *later);

    // Bob writes with the write capability the ticket gave him; Alice gets it too.
    auto alice_events = co_await doc->subscribe();
    CO_ASSERT(alice_events.has_value());
    auto bobs_write = co_await bobs_doc.set_bytes(id_of(*bob_), bytes("c"), bytes("bob"));
    CO_ASSERT(bobs_write.has_value());
    auto at_alice = co_await events_until<doc_event::InsertRemote>(*alice_events);
    CO_ASSERT(at_alice.has_value());
    auto latest = co_await doc->query_latest_exact(bytes("c"));
    CO_ASSERT(latest.has_value() && latest->has_value());
    EXPECT_EQ((*latest)->author_id, id_of(*bob_));
  }());
}

// Writers on several threads at once: a subscriber gets every write's event, in the order the
// store took the writes (a local write's timestamp rises with that order).
TEST_F(DocsSync, ConcurrentWritesRaiseEventsInTheOrderStored) {
  constexpr int kWriters = 4;
  constexpr int kWritesEach = 100;
  CoreDocsClient alice = node::docs_client(*alice_);
  std::optional<CoreDoc> doc;
  std::optional<CoreDocEventReceiver> events;
  testing::run_task([&]() -> Task<void> {
    auto created = co_await alice.create();
    CO_ASSERT(created.has_value());
    doc = std::move(*created);
    auto subscribed = co_await doc->subscribe();
    CO_ASSERT(subscribed.has_value());
    events = std::move(*subscribed);
  }());
  ASSERT_TRUE(doc && events);

  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      testing::run_task([&, w]() -> Task<void> {
        for (int i = 0; i < kWritesEach; ++i) {
          const std::string key = std::to_string(w) + "/" + std::to_string(i);
          CO_ASSERT((co_await doc->set_bytes(id_of(*alice_), bytes(key), bytes("v"))).has_value());
        }
      }(), std::chrono::seconds(30));
    });
  }
  for (auto& writer : writers) writer.join();

  testing::run_task([&]() -> Task<void> {
    uint64_t last = 0;
    for (int n = 0; n < kWriters * kWritesEach; ++n) {
      auto event = co_await next_event(*events);
      CO_ASSERT(event.has_value());
      auto* local = std::get_if<doc_event::InsertLocal>(&*event);
      CO_ASSERT(local != nullptr);
      EXPECT_GT(local->entry.timestamp, last) << "event " << n;
      last = local->entry.timestamp;
    }
  }());
}

TEST_F(DocsSync, ReadCapabilityCannotWriteAndStoresNothing) {
  testing::run_task([this]() -> Task<void> {
    CoreDocsClient alice = node::docs_client(*alice_);
    CoreDocsClient bob = node::docs_client(*bob_);
    auto doc = co_await alice.create();
    CO_ASSERT(doc.has_value());
    auto ticket = co_await doc->share(DocCapability::Kind::kRead, false);
    CO_ASSERT(ticket.has_value());
    auto joined = co_await bob.join(*ticket);
    CO_ASSERT(joined.has_value());
    auto refused = co_await joined->set_bytes(id_of(*bob_), bytes("k"), bytes("v"));
    CO_ASSERT(!refused.has_value());
    EXPECT_NE(refused.error().message().find("read-only"), std::string::npos);
    auto listed = co_await joined->query_key_prefix({}, std::nullopt);
    CO_ASSERT(listed.has_value());
    EXPECT_TRUE(listed->empty());
    auto share_write = co_await joined->share(DocCapability::Kind::kWrite, false);
    EXPECT_FALSE(share_write.has_value());
  }());
}

TEST_F(DocsSync, BlobCollectionKeepsTheContentEntriesNameAndOnlyThat) {
  testing::run_task([this]() -> Task<void> {
    CoreDocsClient alice = node::docs_client(*alice_);
    auto doc = co_await alice.create();
    CO_ASSERT(doc.has_value());
    auto kept = co_await doc->set_bytes(id_of(*alice_), bytes("k"), bytes("named by an entry"));
    CO_ASSERT(kept.has_value());
    auto stray = alice_->blob_store()->import_bytes(bytes("named by nothing"), blobs::BlobFormat::kRaw,
                                                    blobs::Tagging::kTemporaryOnly);
    CO_ASSERT(stray.has_value());
    const std::string stray_hash = net::to_hex(stray->hash);
    stray->temp_tag.release();

    auto collected = alice_->collect_blob_garbage();
    CO_ASSERT(collected.has_value());
    std::vector<std::string> gone;
    for (const auto& hash : *collected) gone.push_back(net::to_hex(hash));
    EXPECT_EQ(gone, std::vector<std::string>{stray_hash});
    auto value = co_await doc->get_exact(id_of(*alice_), bytes("k"));
    CO_ASSERT(value.has_value() && value->has_value());

    // Once the entry is deleted nothing keeps its content.
    CO_ASSERT((co_await doc->del(id_of(*alice_), bytes("k"))).has_value());
    collected = alice_->collect_blob_garbage();
    CO_ASSERT(collected.has_value());
    CO_ASSERT(collected->size() == 1u);
    EXPECT_EQ(collected->front(), *kept);
  }());
}

// The store keeps two modes with prefixes; the client's three come back as they were set, but
// for "everything except nothing", which is "everything".
TEST_F(DocsSync, DownloadPolicyModesComeBackAsSet) {
  testing::run_task([this]() -> Task<void> {
    CoreDocsClient alice = node::docs_client(*alice_);
    auto doc = co_await alice.create();
    CO_ASSERT(doc.has_value());
    auto initial = co_await doc->get_download_policy();
    CO_ASSERT(initial.has_value());
    EXPECT_EQ(*initial, (CoreDownloadPolicy{DownloadMode::kEverything, {}}));

    const std::vector<Bytes> prefixes = {bytes("a/"), bytes("b/")};
    const struct {
      CoreDownloadPolicy set;
      CoreDownloadPolicy read;
    } cases[] = {
        {{DownloadMode::kNothingExcept, prefixes}, {DownloadMode::kNothingExcept, prefixes}},
        {{DownloadMode::kEverythingExcept, prefixes}, {DownloadMode::kEverythingExcept, prefixes}},
        {{DownloadMode::kNothingExcept, {}}, {DownloadMode::kNothingExcept, {}}},
        {{DownloadMode::kEverythingExcept, {}}, {DownloadMode::kEverything, {}}},
        {{DownloadMode::kEverything, prefixes}, {DownloadMode::kEverything, {}}},
    };
    for (const auto& c : cases) {
      CO_ASSERT((co_await doc->set_download_policy(c.set)).has_value());
      auto read = co_await doc->get_download_policy();
      CO_ASSERT(read.has_value());
      EXPECT_EQ(read->mode, c.read.mode) << "set mode " << int(c.set.mode);
      EXPECT_EQ(read->prefixes, c.read.prefixes) << "set mode " << int(c.set.mode);
    }
  }());
}

// A raw endpoint speaking the sync protocol badly.
class DocsHostile : public DocsSync {
 protected:
  // Sends `frames` (as far as the node takes them), then reads the node's frames until it
  // aborts or ends the stream; the last frame read.
  Task<std::optional<docs::SyncFrame>> exchange(std::vector<Bytes> frames) {
    auto hostile = hostile_;
    auto dialled = co_await hostile.connect_node_addr(alice_->node_addr(), kDocsAlpn);
    if (!dialled) co_return std::nullopt;
    auto streams = co_await dialled->open_bi();
    if (!streams) co_return std::nullopt;
    for (const auto& frame : frames) {
      if (!co_await streams->send.write_all(frame)) break;
    }
    std::optional<docs::SyncFrame> last;
    for (;;) {
      auto prefix = co_await runtime::with_timeout(std::chrono::seconds(3),
                                                   streams->recv.read_exact(4));
      if (!prefix || !*prefix) co_return last;
      auto length =
          docs::decode_sync_frame_length(std::span<const uint8_t, 4>((*prefix)->data(), 4));
      if (!length) co_return std::nullopt;
      auto body = co_await streams->recv.read_exact(*length);
      if (!body) co_return last;
      auto frame = docs::decode_sync_frame(*body);
      if (!frame) co_return std::nullopt;
      last = std::move(*frame);
      if (last->type == docs::SyncFrameType::kAbort) co_return last;
    }
  }

  static Bytes open_frame(const docs::NamespaceId& ns) {
    docs::SyncFrame open;
    open.type = docs::SyncFrameType::kOpen;
    open.code = docs::kSyncVersion;
    open.namespace_id = ns;
    return docs::encode_sync_frame(open);
  }

  router::CoreEndpoint hostile_ = testing::loopback_client(testing::loopback_config({kDocsAlpn}));
};

TEST_F(DocsHostile, BrokenRunsAreAbortedAndTheNodeStillSyncs) {
  testing::run_task([this]() -> Task<void> {
    CoreDocsClient alice = node::docs_client(*alice_);
    auto doc = co_await alice.create();
    CO_ASSERT(doc.has_value());
    CO_ASSERT((co_await doc->set_bytes(id_of(*alice_), bytes("k"), bytes("v"))).has_value());
    const docs::NamespaceId ns = doc->doc_id();

    // A document the node does not hold.
    const docs::NamespaceId not_held{7};
    std::vector<Bytes> open_unknown = {open_frame(not_held)};
    auto unknown = co_await exchange(std::move(open_unknown));
    CO_ASSERT(unknown.has_value());
    EXPECT_EQ(unknown->type, docs::SyncFrameType::kAbort);
    EXPECT_EQ(unknown->code, docs::kAbortNotFound);

    // A frame length past the limit, then garbage instead of a message, then a message that
    // never ends.
    Bytes oversized = {0xff, 0xff, 0xff, 0x7f, 4};
    Bytes garbage = docs::message_frames(bytes("\x07 not a message")).front();
    std::vector<Bytes> endless;
    docs::SyncFrame part;
    part.type = docs::SyncFrameType::kPart;
    part.body.assign(docs::kMaxSyncFrameSize - 1, 0);
    for (size_t sent = 0; sent <= docs::kMaxMessageSize; sent += part.body.size()) {
      endless.push_back(docs::encode_sync_frame(part));
    }
    std::vector<Bytes> endless_run = {open_frame(ns)};
    endless_run.insert(endless_run.end(), endless.begin(), endless.end());
    std::vector<std::vector<Bytes>> broken_runs;
    broken_runs.push_back({open_frame(ns), oversized});
    broken_runs.push_back({open_frame(ns), garbage});
    broken_runs.push_back(std::move(endless_run));
    for (auto& run : broken_runs) {
      auto answer = co_await exchange(std::move(run));
      CO_ASSERT(answer.has_value());
      EXPECT_EQ(answer->type, docs::SyncFrameType::kAbort);
      EXPECT_EQ(answer->code, docs::kAbortFailed);
    }

    // A forged entry: signed by an author, but not with the namespace's key.
    docs::Entry entry{ns, docs::AuthorId{}, bytes("forged"), 1, {}, 1};
    entry.content_hash[0] = 1;
    docs::SignedEntry forged{entry, {}, {}};
    docs::AuthorSecret author_secret{9};
    forged.entry.author = crypto::ed25519_public_from_secret(author_secret);
    forged.author_signature =
        crypto::ed25519_sign(author_secret, docs::canonical_bytes(forged.entry));
    // And a well-signed entry of another document.
    docs::NamespaceSecret other_secret{5};
    auto foreign = docs::make_value({other_secret, author_secret}, bytes("foreign"), bytes("x"), 1);
    CO_ASSERT(foreign.has_value());
    docs::ReconcileMessage message = {
        {docs::Bound::infinity(), docs::AnswerRange{32, {}, {forged, *foreign}}}};
    std::vector<Bytes> smuggling = {open_frame(ns),
                                    docs::message_frames(docs::encode_message(message)).front()};
    auto smuggled = co_await exchange(std::move(smuggling));
    CO_ASSERT(smuggled.has_value());

    // The node still syncs with an honest peer.
    CoreDocsClient bob = node::docs_client(*bob_);
    auto ticket = co_await doc->share(DocCapability::Kind::kRead, true);
    auto joined = co_await bob.join_and_subscribe(*ticket);
    CO_ASSERT(joined.has_value());
    auto seen = co_await events_until<doc_event::SyncFinished>(joined->second);
    CO_ASSERT(seen.has_value());
    auto listed = co_await doc->query_key_prefix({}, std::nullopt);
    CO_ASSERT(listed.has_value());
    EXPECT_EQ(listed->size(), 1u);
  }(), std::chrono::seconds(30));
}

}  // namespace
}  // namespace vorel
