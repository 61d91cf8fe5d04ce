#include "core/src/lib/blob_service/downloader.h"

#include <map>
#include <mutex>

#include "platform/blobs/fetcher.h"
#include "platform/blobs/hash_seq.h"
#include "platform/blobs/wire.h"
#include "platform/runtime/blocking.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/spawn.h"
#include "platform/runtime/time.h"

namespace vorel::blob_service {

using blobs::BlobState;
using blobs::BlobStore;
using blobs::Fetcher;
using blobs::Hash;
using blobs::HashAndFormat;
using blobs::RangeSet;
using runtime::Task;

namespace {

constexpr size_t kReadChunk = 256 * 1024;
// Chunks from this size on are verified and stored on the blocking pool, while the transport
// goes on receiving the next: the runtime thread then neither hashes nor writes to disk.
constexpr size_t kStoredAside = 64 * 1024;
// A provider that cannot be reached is given up on after this, at the least.
constexpr std::chrono::seconds kConnectTimeout{10};
// The stop code sent to a provider whose response we abandon.
constexpr uint64_t kAbandonedCode = 1;
// Children listed per request are limited by the request size; a varint takes at most 10 bytes.
constexpr size_t kListBudget = blobs::kMaxRequestSize - 1024;

const std::vector<uint8_t>& blobs_alpn() {
  static const std::vector<uint8_t> alpn(blobs::kBlobsAlpn.begin(), blobs::kBlobsAlpn.end());
  return alpn;
}

std::string timed_out_text(std::chrono::milliseconds limit) {
  return "no data from the provider for " + std::to_string(limit.count()) + " ms";
}

// The groups of `hash` the store still lacks; everything when nothing is known of it.
RangeSet missing_groups(const BlobStore& store, const Hash& hash) {
  // A verified size limits the set to the groups the blob really has; otherwise it stays
  // open-ended. With 5 groups of which 0 and 1 are present, the result is groups 2 to 4.
  const blobs::BlobStatus status = store.status(hash);
  if (status.state == BlobState::kComplete) return {};
  const RangeSet wanted = status.size_verified && status.size
                              ? RangeSet::range(0, blobs::group_count(*status.size))
                              : RangeSet::all();
  return wanted.subtract(store.present_groups(hash));
}

bool response_ended(const Fetcher& fetcher) {
  return fetcher.state() == Fetcher::State::kDone || fetcher.state() == Fetcher::State::kNotFound;
}

// The fetchers of one request, in the order of its responses, and the one being fed. Shared
// with the blocking job that feeds them, which outlives an exchange aborted meanwhile.
struct FetchSet {
  explicit FetchSet(std::shared_ptr<BlobStore> s) : store(std::move(s)) {}
  std::shared_ptr<BlobStore> store;  // the fetchers', kept for as long as they are
  std::vector<std::unique_ptr<Fetcher>> fetchers;
  size_t current = 0;

  void add(const Hash& hash, RangeSet requested) {
    fetchers.push_back(std::make_unique<Fetcher>(*store, hash, std::move(requested)));
  }
};
using Fetchers = std::shared_ptr<FetchSet>;

// Feeds `bytes` to the fetchers from the current one on. Errors: a fetcher's, or bytes after
// the last response.
Status feed_all(FetchSet& set, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    if (set.current == set.fetchers.size()) {
      return fail(Error::protocol("provider sent bytes after its last response"));
    }
    auto used = set.fetchers[set.current]->feed(bytes);
    if (!used) return fail(used.error());
    bytes = bytes.subspan(*used);
    if (response_ended(*set.fetchers[set.current])) ++set.current;
  }
  return {};
}

Task<Status> feed_aside(Fetchers set, std::vector<uint8_t> bytes) {
  return runtime::run_blocking<Status>(
      [set = std::move(set), bytes = std::move(bytes)] { return feed_all(*set, bytes); });
}

// One request on a stream of its own, its responses fed to `fetchers` in order. A provider
// that lacks the first blob of a hash sequence request answers nothing for its children.
Task<Status> exchange(connection::RpcConnection connection, blobs::Request request,
                      Fetchers fetchers, std::chrono::milliseconds limit) {
  auto bytes = blobs::encode_request(request);
  if (!bytes) co_return fail(bytes.error());
  auto opened = co_await runtime::within(limit, connection.open_bi(), timed_out_text(limit));
  if (!opened) co_return fail(opened.error());
  connection::CoreStreamPair pair = std::move(*opened);
  auto written = co_await runtime::within(limit, pair.send.write_all(*bytes), timed_out_text(limit));
  if (!written) co_return written;
  if (auto finished = co_await pair.send.finish(); !finished) co_return finished;

  for (;;) {
    auto chunk = co_await runtime::within(limit, pair.recv.read(kReadChunk), timed_out_text(limit));
    if (!chunk) {
      if (runtime::is_timed_out(chunk.error())) (void)pair.recv.stop(kAbandonedCode);
      co_return fail(chunk.error());
    }
    if (!*chunk) break;  // the provider finished
    std::vector<uint8_t> bytes = std::move(**chunk);
    Status fed;
    if (bytes.size() >= kStoredAside) {
      fed = co_await feed_aside(fetchers, std::move(bytes));
    } else {
      fed = feed_all(*fetchers, bytes);
    }
    if (!fed) {
      (void)pair.recv.stop(kAbandonedCode);
      co_return fed;
    }
  }
  const FetchSet& set = *fetchers;
  if (set.current == set.fetchers.size()) co_return Status{};
  if (std::holds_alternative<blobs::GetHashSeq>(request) &&
      set.fetchers.front()->state() == Fetcher::State::kNotFound) {
    co_return Status{};
  }
  co_return set.fetchers[set.current]->finish();
}

uint64_t stored_bytes(const FetchSet& set) {
  uint64_t total = 0;
  for (const auto& fetcher : set.fetchers) total += fetcher->bytes_stored();
  return total;
}

struct InFlight {
  std::vector<runtime::OneShotSender<DownloadReport>> waiters;  // guarded by State::mutex
};

}  // namespace

struct Downloader::State {
  State(std::shared_ptr<BlobStore> store, router::CoreEndpoint endpoint,
        std::chrono::milliseconds idle_timeout)
      : store(std::move(store)), endpoint(std::move(endpoint)), idle_timeout(idle_timeout) {}

  std::shared_ptr<BlobStore> store;
  router::CoreEndpoint endpoint;
  std::chrono::milliseconds idle_timeout;
  std::mutex mutex;
  std::map<HashAndFormat, std::shared_ptr<InFlight>> running;  // guarded by mutex

  bool complete(const HashAndFormat& what) const;
  Task<Status> fetch_blob(connection::RpcConnection connection, Hash hash, uint64_t& bytes);
  Task<Status> fetch_children(connection::RpcConnection connection, Hash sequence, uint64_t& bytes);
  Task<Status> fetch_from(net::EndpointId provider, HashAndFormat what, uint64_t& bytes);
};

// A hash sequence that cannot be read or parsed counts as incomplete; one without children is
// complete as soon as its own blob is.
bool Downloader::State::complete(const HashAndFormat& what) const {
  if (store->status(what.hash).state != BlobState::kComplete) return false;
  if (what.format == blobs::BlobFormat::kRaw) return true;
  auto content = store->read_all(what.hash);
  if (!content) return false;
  auto children = blobs::parse_hash_seq(*content);
  if (!children) return false;
  for (const Hash& child : *children) {
    if (store->status(child).state != BlobState::kComplete) return false;
  }
  return true;
}

Task<Status> Downloader::State::fetch_blob(connection::RpcConnection connection, Hash hash,
                                           uint64_t& bytes) {
  RangeSet missing = missing_groups(*store, hash);
  if (missing.empty()) co_return Status{};
  Fetchers fetchers = std::make_shared<FetchSet>(store);
  fetchers->add(hash, missing);
  blobs::Request request = blobs::GetBlob{hash, std::move(missing)};
  auto done = co_await exchange(std::move(connection), std::move(request), fetchers, idle_timeout);
  bytes += stored_bytes(*fetchers);
  co_return done;
}

Task<Status> Downloader::State::fetch_children(connection::RpcConnection connection, Hash sequence,
                                               uint64_t& bytes) {
  auto content = store->read_all(sequence);
  if (!content) co_return fail(content.error());
  auto children = blobs::parse_hash_seq(*content);
  if (!children) co_return fail(children.error());
  size_t next = 0;
  while (next < children->size()) {
    // The sequence's own answer comes first: nothing of it is asked for again.
    Fetchers fetchers = std::make_shared<FetchSet>(store);
    fetchers->add(sequence, RangeSet());
    blobs::GetHashSeq request{sequence, RangeSet(), blobs::ChildMode::kListed, {}};
    size_t budget = 0;
    for (; next < children->size(); ++next) {
      RangeSet missing = missing_groups(*store, (*children)[next]);
      if (missing.empty()) continue;
      const size_t cost = 10 * (missing.boundaries().size() + 2);
      if (budget + cost > kListBudget) break;
      budget += cost;
      fetchers->add((*children)[next], missing);
      request.children.push_back({next, std::move(missing)});
    }
    if (request.children.empty()) break;
    blobs::Request batch = std::move(request);
    auto done = co_await exchange(connection, std::move(batch), fetchers, idle_timeout);
    bytes += stored_bytes(*fetchers);
    if (!done) co_return done;
  }
  co_return Status{};
}

Task<Status> Downloader::State::fetch_from(net::EndpointId provider, HashAndFormat what,
                                           uint64_t& bytes) {
  // Connecting gets at least kConnectTimeout: an idle time-out of 2 s still allows 10 s, while one
  // of 30 s allows 30 s.
  const auto connect_limit = std::max<std::chrono::milliseconds>(idle_timeout, kConnectTimeout);
  std::string provider_id = net::to_hex(provider);
  auto connection = co_await runtime::within(connect_limit,
                                             endpoint.connect(provider_id, blobs_alpn()),
                                             "no connection to the provider in time");
  if (!connection) co_return fail(connection.error());
  // The children are read from the stored sequence, so its own blob has to arrive before they can
  // be requested.
  if (auto own = co_await fetch_blob(*connection, what.hash, bytes); !own) co_return own;
  if (what.format == blobs::BlobFormat::kRaw ||
      store->status(what.hash).state != BlobState::kComplete) {
    co_return Status{};  // what the provider lacks, the next one may have
  }
  co_return co_await fetch_children(*connection, what.hash, bytes);
}

namespace {

// State and flight are taken by value because this spawned coroutine may outlive both the
// Downloader and the caller that started it.
Task<void> run_download(std::shared_ptr<Downloader::State> state, HashAndFormat what,
                        std::vector<net::EndpointId> providers, std::shared_ptr<InFlight> flight) {
  // Held until the coroutine ends, so the protection also spans the switch from one provider to
  // the next.
  blobs::TempTag keep = state->store->protect(what);
  DownloadReport report;
  for (const auto& provider : providers) {
    // Content that is already complete gives a report without events, and no provider is
    // contacted.
    if (state->complete(what)) break;
    report.events.push_back({DownloadEvent::Kind::kTried, provider, {}, 0});
    uint64_t bytes = 0;
    auto fetched = co_await state->fetch_from(provider, what, bytes);
    if (bytes > 0) report.events.push_back({DownloadEvent::Kind::kBytes, provider, {}, bytes});
    if (fetched) {
      // Success means an exchange without error, which includes a provider answering that it lacks
      // the blob. Completeness is therefore judged from the store after the loop.
      report.events.push_back({DownloadEvent::Kind::kPartCompleted, provider, {}, 0});
    } else {
      report.events.push_back(
          {DownloadEvent::Kind::kFailed, provider, fetched.error().display(), 0});
    }
  }
  report.incomplete = !state->complete(what);
  std::vector<runtime::OneShotSender<DownloadReport>> waiters;
  {
    // Taking the waiters and removing the map entry happen under one lock. A caller arriving
    // earlier is in the list and gets this report; one arriving later finds no entry and starts a
    // new run. Split in two, a sender could land in a list that nobody serves any more.
    std::lock_guard lock(state->mutex);
    waiters = std::move(flight->waiters);
    flight->waiters.clear();
    // The pointer comparison makes sure a run removes only its own entry.
    if (auto it = state->running.find(what); it != state->running.end() && it->second == flight) {
      state->running.erase(it);
    }
  }
  // Sent after the lock is released, so woken callers can take the mutex themselves.
  for (auto& waiter : waiters) waiter.send(report);
}

// Joins the running download of `what`, or starts one with `providers`.
runtime::OneShotReceiver<DownloadReport> join_or_start(
    const std::shared_ptr<Downloader::State>& state, const HashAndFormat& what,
    const std::vector<net::EndpointId>& providers, bool& joined) {
  auto [sender, receiver] = runtime::oneshot<DownloadReport>();
  // Held until the sender is in the list. run_download needs the same mutex to collect its
  // waiters, so even a run that ends at once on another thread cannot miss this one.
  std::lock_guard lock(state->mutex);
  // operator[] inserts a null pointer for a new key, and null is what tells a fresh entry from a
  // running download.
  auto& flight = state->running[what];
  joined = flight != nullptr;
  if (!flight) {
    flight = std::make_shared<InFlight>();
    runtime::spawn(run_download(state, what, providers, flight));
  }
  flight->waiters.push_back(std::move(sender));
  return std::move(receiver);
}

}  // namespace

Downloader::Downloader(std::shared_ptr<BlobStore> store, router::CoreEndpoint endpoint,
                       std::chrono::milliseconds idle_timeout)
    : state_(std::make_shared<State>(std::move(store), std::move(endpoint), idle_timeout)) {}

bool Downloader::complete(const HashAndFormat& what) const { return state_->complete(what); }

Task<DownloadReport> Downloader::download(HashAndFormat what,
                                          std::vector<net::EndpointId> providers) const {
  auto state = state_;
  bool joined = false;
  auto receiver = join_or_start(state, what, providers, joined);
  auto shared = co_await receiver.recv();
  // A download ended by the runtime's shutdown reports nothing.
  DownloadReport report = shared ? std::move(*shared) : DownloadReport{{}, true};
  // The joined run used the providers of whoever started it, so this caller's own may still help.
  // A caller that started the run itself has already tried them and does not repeat.
  if (joined && report.incomplete && !providers.empty()) {
    auto own = join_or_start(state, what, providers, joined);
    auto again = co_await own.recv();
    if (again) {
      report.events.insert(report.events.end(), again->events.begin(), again->events.end());
      // The second run looked at the store last, so its verdict replaces the first while the
      // events of both are kept. If it delivers no report, the first one stands.
      report.incomplete = again->incomplete;
    }
  }
  co_return report;
}

}  // namespace vorel::blob_service
