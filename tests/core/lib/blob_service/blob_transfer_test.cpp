// Blob transfer between endpoints on loopback: the downloader against honest providers, against
// providers that lie or stall, and the serving side against clients that send junk or hold
// streams open.
#include <gtest/gtest.h>

#include <functional>

#include "core/src/lib/blob_service/blob_protocol.h"
#include "core/src/lib/blob_service/download_report.h"
#include "core/src/lib/blob_service/downloader.h"
#include "platform/blobs/fetcher.h"
#include "platform/blobs/hash_text.h"
#include "platform/blobs/memory_store.h"
#include "platform/blobs/outboard.h"
#include "platform/blobs/responder.h"
#include "platform/runtime/spawn.h"
#include "platform/runtime/time.h"
#include "tests/support/co_assert.h"
#include "tests/support/core_loopback.h"
#include "tests/support/run_task.h"

namespace vorel {
namespace {

using blob_service::BlobProtocol;
using blob_service::DownloadEvent;
using blob_service::Downloader;
using blob_service::DownloadReport;
using blobs::BlobFormat;
using blobs::BlobState;
using blobs::Hash;
using blobs::MemoryStore;
using blobs::RangeSet;
using runtime::Task;

const std::vector<uint8_t> kAlpn(blobs::kBlobsAlpn.begin(), blobs::kBlobsAlpn.end());
// Must stay well below the 5 s for which a stalling provider holds its stream, so that the
// downloader gives up first.
constexpr auto kShortIdle = std::chrono::milliseconds(300);

// The product alone repeats every 256 bytes; the shifted index changes the pattern at each 8 KiB
// step. With seed 1, byte 0 is 1 and byte 8192 is 1 ^ 1 = 0, so data stored at a wrong offset is
// likely to show in a comparison.
std::vector<uint8_t> pattern(size_t size, uint8_t seed = 1) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>((i * 31 + seed) ^ (i >> 13));
  return data;
}

std::vector<uint8_t> response_bytes(const blobs::Request& request, const MemoryStore& store) {
  std::vector<uint8_t> bytes;
  // The sink accepts each piece and appends it. A failed response is recorded as a test failure,
  // but the bytes gathered so far are still returned.
  EXPECT_TRUE(blobs::respond(request, store, [&](std::span<const uint8_t> piece) -> Status {
    bytes.insert(bytes.end(), piece.begin(), piece.end());
    return {};
  }));
  return bytes;
}

// Copies `ranges` of a blob from one store to another through the verified stream.
void copy_ranges(const MemoryStore& from, MemoryStore& to, const Hash& hash, RangeSet ranges) {
  auto bytes = response_bytes(blobs::GetBlob{hash, ranges}, from);
  blobs::Fetcher fetcher(to, hash, ranges);
  // A failed ASSERT returns from this helper only; the calling test runs on.
  ASSERT_TRUE(fetcher.feed(bytes));
  ASSERT_TRUE(fetcher.finish());
}

// Every group the store claims for `hash` verifies again when served from it.
void expect_only_verified(const MemoryStore& store, const Hash& hash) {
  const RangeSet present = store.present_groups(hash);
  if (present.empty()) return;
  // The groups are fed into an empty store, so the check rests on the bytes served and not on what
  // the first store already claims.
  MemoryStore fresh;
  auto bytes = response_bytes(blobs::GetBlob{hash, present}, store);
  blobs::Fetcher fetcher(fresh, hash, present);
  auto fed = fetcher.feed(bytes);
  EXPECT_TRUE(fed && fetcher.finish()) << "the store holds a group that does not verify";
}

// A node that serves a store on the blob protocol.
struct Provider {
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  router::CoreEndpoint endpoint = testing::loopback_client(testing::loopback_config({kAlpn}));
  // Declared last and so destroyed first: the accept loop is aborted before the endpoint and the
  // store members go away.
  runtime::AbortOnDrop serving;

  explicit Provider(std::chrono::milliseconds idle = std::chrono::seconds(30)) {
    auto protocol = std::make_shared<BlobProtocol>(store, idle);
    // The lambda captures nothing and takes its state as parameters, which are kept in the
    // coroutine frame. The lambda object is a temporary that is gone once the constructor's
    // statement ends, so captures would dangle while the task still runs.
    serving = runtime::AbortOnDrop(runtime::spawn(
        [](router::CoreEndpoint endpoint, std::shared_ptr<BlobProtocol> protocol) -> Task<void> {
          for (;;) {
            auto connection = co_await endpoint.accept();
            if (!connection) co_return;
            // Each connection is a task of its own, so a busy one does not hold up the next
            // accept.
            runtime::spawn(protocol->accept(std::move(*connection)));
          }
        }(endpoint, protocol)));
  }
  net::EndpointId id() const { return endpoint.endpoint().id(); }
};

// A provider that answers every request with whatever `answer` makes of it.
struct FakeProvider {
  using Answer = std::function<Task<void>(connection::CoreStreamPair&)>;
  router::CoreEndpoint endpoint = testing::loopback_client(testing::loopback_config({kAlpn}));
  runtime::AbortOnDrop serving;

  explicit FakeProvider(Answer answer) {
    serving = runtime::AbortOnDrop(
        runtime::spawn([](router::CoreEndpoint endpoint, Answer answer) -> Task<void> {
          // One connection is accepted, and its streams are answered one after another. The
          // request is read up to the size limit and then dropped undecoded, so the reply does not
          // depend on what was asked.
          auto connection = co_await endpoint.accept();
          if (!connection) co_return;
          for (;;) {
            auto pair = co_await connection->accept_bi();
            if (!pair) co_return;
            (void)co_await pair->recv.read_to_end(blobs::kMaxRequestSize);
            // `answer` lives in this coroutine's frame, so the closure stays valid while the task
            // it returned is suspended.
            co_await answer(*pair);
          }
        }(endpoint, std::move(answer))));
  }
  net::EndpointId id() const { return endpoint.endpoint().id(); }
};

struct Client {
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  router::CoreEndpoint endpoint = testing::loopback_client(testing::loopback_config({kAlpn}));
  // Built from `store` and `endpoint`, so it has to be declared after both.
  Downloader downloader{store, endpoint, kShortIdle};

  // Downloads name their providers by id alone, so the addresses behind the id have to be
  // registered before `download` is called.
  void knows(const router::CoreEndpoint& other) {
    net::Endpoint ours = endpoint.endpoint();
    ours.add_node_addr(other.endpoint().id(), other.endpoint().direct_addresses());
  }
  DownloadReport download(const blobs::HashAndFormat& what, std::vector<net::EndpointId> from) {
    DownloadReport report;
    // Capturing by reference works here because the lambda lives until the end of this full
    // expression, which covers the whole `run_task` call.
    testing::run_task([&]() -> Task<void> {
      report = co_await downloader.download(what, from);
    }(), std::chrono::seconds(20));
    return report;
  }
};

// Passes a single report through the accumulator that words the final error. An empty string means
// success, so tests can compare the text directly.
std::string outcome(const DownloadReport& report, const Hash& hash) {
  blob_service::FetchAccumulator accumulator;
  accumulator.add(report);
  auto status = accumulator.outcome(blobs::hash_to_hex(hash));
  return status ? "" : status.error().display();
}

// A provider may raise several byte events, which are added up; one that sent nothing gives 0.
uint64_t bytes_from(const DownloadReport& report, const net::EndpointId& provider) {
  uint64_t total = 0;
  for (const auto& event : report.events) {
    if (event.kind == DownloadEvent::Kind::kBytes && event.provider == provider) {
      total += event.bytes;
    }
  }
  return total;
}

TEST(BlobTransfer, PartialProviderThenCompleteOneGivesTheWholeBlobFetchingEachGroupOnce) {
  const auto data = pattern(3 * 1024 * 1024 + 5);
  Provider partial, complete;
  const Hash hash = complete.store->import_bytes(data)->hash;
  const uint64_t groups = blobs::group_count(data.size());
  // The partial provider holds the first half of the groups and is listed first in the download,
  // so the second one is left with the rest.
  copy_ranges(*complete.store, *partial.store, hash, RangeSet::range(0, groups / 2));
  Client client;
  client.knows(partial.endpoint);
  client.knows(complete.endpoint);

  auto report = client.download({hash, BlobFormat::kRaw}, {partial.id(), complete.id()});

  EXPECT_FALSE(report.incomplete);
  EXPECT_EQ(outcome(report, hash), "");
  EXPECT_EQ(*client.store->read_all(hash), data);
  // The first half never includes the last group, so all its groups are full and the product is
  // exact. A short last group falls into the remainder that the complete provider sends.
  const uint64_t half = (groups / 2) * blobs::kGroupSize;
  EXPECT_EQ(bytes_from(report, partial.id()), half);
  // The two counts add up to the size of the blob, which leaves no room for a group fetched twice.
  EXPECT_EQ(bytes_from(report, complete.id()), data.size() - half);

  // Complete already: nobody is asked again.
  auto again = client.download({hash, BlobFormat::kRaw}, {complete.id()});
  EXPECT_TRUE(again.events.empty());
  EXPECT_FALSE(again.incomplete);
}

TEST(BlobTransfer, ProviderWithoutTheBlobLeavesItIncompleteWithoutAFailure) {
  Provider empty;
  Client client;
  client.knows(empty.endpoint);
  // The hash is computed from the data without importing it, so no store holds the blob.
  const Hash hash = blobs::build_tree(pattern(100)).root;

  auto report = client.download({hash, BlobFormat::kRaw}, {empty.id()});

  EXPECT_TRUE(report.incomplete);
  // The provider appears under `tried` but not under `failed`: not having a blob does not count as
  // a failure.
  EXPECT_EQ(outcome(report, hash),
            "download of " + blobs::hash_to_hex(hash) +
                " failed: one or more parts of the request could not be fetched (tried: [" +
                net::to_hex(empty.id()) + "], failed: [])");
  EXPECT_EQ(client.store->status(hash).state, BlobState::kNotFound);
}

TEST(BlobTransfer, HashSequenceBringsItsChildren) {
  Provider provider;
  const auto first = pattern(40000, 1), second = pattern(7, 2);
  const Hash a = provider.store->import_bytes(first)->hash;
  const Hash b = provider.store->import_bytes(second)->hash;
  // The body of a hash sequence is the hashes of its children, end to end.
  std::vector<uint8_t> sequence(a.begin(), a.end());
  sequence.insert(sequence.end(), b.begin(), b.end());
  const Hash root = provider.store->import_bytes(sequence, BlobFormat::kHashSeq)->hash;
  Client client;
  client.knows(provider.endpoint);

  auto report = client.download({root, BlobFormat::kHashSeq}, {provider.id()});

  EXPECT_FALSE(report.incomplete) << outcome(report, root);
  EXPECT_EQ(*client.store->read_all(a), first);
  EXPECT_EQ(*client.store->read_all(b), second);
  EXPECT_TRUE(client.downloader.complete({root, BlobFormat::kHashSeq}));
}

// Providers that send something other than what the hash allows: each fails at its first bad
// node, and the store keeps only what verified.
TEST(BlobTransfer, LyingOrStallingProvidersFailAndLeaveOnlyVerifiedGroups) {
  // Five full groups and a last one of 100 bytes, so the 1000 bytes cut off in the truncated case
  // reach back past the last group.
  const auto data = pattern(5 * blobs::kGroupSize + 100);
  MemoryStore honest;
  const Hash hash = honest.import_bytes(data)->hash;
  const auto good = response_bytes(blobs::GetBlob{hash, RangeSet::all()}, honest);
  // `feed` gives the number of bytes the header takes, which is where the tree and the data begin
  // in `good`.
  auto header_size = [&] {
    blobs::ResponseHeaderDecoder decoder;
    return *decoder.feed(good);
  }();

  // `bytes` builds the reply when a request comes in, and its lambdas refer to the locals above.
  // An empty `expected_error` means that the provider must be listed as failed, whatever the
  // wording.
  struct Case {
    std::string name;
    std::function<std::vector<uint8_t>()> bytes;
    bool stall;  // hold the stream open after the bytes
    std::string expected_error;
  };
  const std::vector<Case> cases = {
      {"flipped last byte",
       [&] {
         auto bytes = good;
         bytes.back() ^= 1;
         return bytes;
       },
       false, ""},
      {"flipped byte in the first group",
       [&] {
         auto bytes = good;
         // The difference in sizes is the header and the tree hashes together. The first group
         // starts no later than that, so ten bytes further on is still near its beginning.
         bytes[bytes.size() - data.size() + 10] ^= 0x80;
         return bytes;
       },
       false, ""},
      {"size claimed one group larger",
       [&] {
         // Only the header is replaced; the tree and data that follow are the honest ones and do
         // not fit the larger size.
         auto header = *blobs::encode_response_header(
             {blobs::ResponseStatus::kOk, data.size() + blobs::kGroupSize, RangeSet::all()});
         std::vector<uint8_t> bytes = header;
         bytes.insert(bytes.end(), good.begin() + static_cast<ptrdiff_t>(header_size), good.end());
         return bytes;
       },
       false, ""},
      {"truncated in a group",
       [&] { return std::vector<uint8_t>(good.begin(), good.end() - 1000); }, false, ""},
      {"stalls after three groups",
       [&] { return std::vector<uint8_t>(good.begin(), good.end() - 3 * blobs::kGroupSize); },
       true, "no data from the provider"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider liar([&](connection::CoreStreamPair& pair) -> Task<void> {
      auto bytes = c.bytes();
      (void)co_await pair.send.write_all(bytes);
      // The stream is not finished during this wait, so the client sees silence and not an early
      // end, and its idle limit has to act.
      if (c.stall) co_await runtime::sleep_for(std::chrono::seconds(5));
      (void)co_await pair.send.finish();
    });
    Client client;
    client.knows(liar.endpoint);

    auto report = client.download({hash, BlobFormat::kRaw}, {liar.id()});

    EXPECT_TRUE(report.incomplete);
    const std::string error = outcome(report, hash);
    EXPECT_NE(error.find("failed: [" + net::to_hex(liar.id()) + "]"), std::string::npos) << error;
    if (!c.expected_error.empty()) {
      EXPECT_NE(error.find(c.expected_error), std::string::npos) << error;
    }
    // Groups that verified before the bad one may stay, so a partial state is allowed and only a
    // complete one is wrong.
    EXPECT_NE(client.store->status(hash).state, BlobState::kComplete);
    expect_only_verified(*client.store, hash);
  }
}

TEST(BlobTransfer, HashSequenceOfARaggedLengthIsRefused) {
  Provider provider;
  // 33 bytes are not a whole number of hashes. The import takes them all the same, so the refusal
  // has to come from the download.
  const Hash root = provider.store->import_bytes(pattern(33), BlobFormat::kHashSeq)->hash;
  Client client;
  client.knows(provider.endpoint);

  auto report = client.download({root, BlobFormat::kHashSeq}, {provider.id()});

  EXPECT_TRUE(report.incomplete);
  EXPECT_NE(outcome(report, root).find("failed: [" + net::to_hex(provider.id()) + "]"),
            std::string::npos);
}

// The serving side: junk resets only its own stream, and streams held open without a request
// take at most their connection's slots, not other connections' service.
TEST(BlobTransfer, ServerRefusesJunkAndIdleStreamsWithoutHurtingOtherRequests) {
  // The short idle limit lets the provider give up on the silent streams quickly.
  Provider provider(kShortIdle);
  const auto data = pattern(50000);
  const Hash hash = provider.store->import_bytes(data)->hash;
  router::CoreEndpoint hostile = testing::loopback_client(testing::loopback_config({kAlpn}));
  testing::run_task([&]() -> Task<void> {
    auto dialled = co_await hostile.connect_node_addr(provider.endpoint.endpoint_addr(), kAlpn);
    CO_ASSERT(dialled.has_value());
    connection::RpcConnection connection = *dialled;

    // An unknown kind, and a well-formed request padded past the request size limit.
    std::vector<uint8_t> oversized = *blobs::encode_request(blobs::GetBlob{hash, RangeSet::all()});
    // Pads with zero bytes to one past the limit, so the valid request at the front must not be
    // answered.
    oversized.resize(blobs::kMaxRequestSize + 1);
    for (const std::vector<uint8_t>& junk_bytes : {std::vector<uint8_t>{9, 9, 9, 9}, oversized}) {
      auto junk = co_await connection.open_bi();
      CO_ASSERT(junk.has_value());
      (void)co_await junk->send.write_all(junk_bytes);
      (void)co_await junk->send.finish();
      // Reading has to fail. A stream that ended cleanly, even with no bytes, would count as an
      // answer.
      auto refused = co_await junk->recv.read_to_end(1 << 20);
      EXPECT_FALSE(refused.has_value()) << "junk of " << junk_bytes.size() << " bytes got an answer";
    }

    std::vector<connection::CoreStreamPair> silent;
    for (int i = 0; i < 40; ++i) {
      auto opened = co_await connection.open_bi();
      CO_ASSERT(opened.has_value());
      std::vector<uint8_t> one{0};
      (void)co_await opened->send.write_all(one);  // a request that never ends
      // Kept in the vector because a pair left in `opened` would be destroyed at the end of its
      // iteration, and the streams are meant to be open together.
      silent.push_back(std::move(*opened));
    }
  }(), std::chrono::seconds(10));

  Client client;
  client.knows(provider.endpoint);
  // This client has its own connection, so the streams taken up on the hostile one must not stop
  // it.
  auto report = client.download({hash, BlobFormat::kRaw}, {provider.id()});
  EXPECT_FALSE(report.incomplete) << outcome(report, hash);
  EXPECT_EQ(*client.store->read_all(hash), data);
}

}  // namespace
}  // namespace vorel
