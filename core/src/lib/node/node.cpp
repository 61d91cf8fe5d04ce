/*
 * Assembles a node from an endpoint, a blob store, a document store, gossip, a docs engine and a
 * router, and takes it down again. `CoreNode::create` opens the endpoint and stores, puts them in
 * a shared `State`, lets `finalize` start and mount the services, and only then starts the router.
 * Connections on the framework ALPNs go from the router through `VorelQueueHandler` into one
 * bounded queue, which `accept_vorel` empties one caller at a time. `close` syncs the blobs, then
 * stops docs, gossip and router in that order. The accessors read `State` without checks, relying
 * on `create` having filled it.
 */
#include "core/src/lib/node/node.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/src/lib/blob_service/blob_protocol.h"
#include "core/src/lib/blob_service/downloader.h"
#include "core/src/lib/docs_service/docs_engine.h"
#include "core/src/lib/gossip_service/gossip.h"
#include "core/src/lib/router/protocol_router.h"
#include "core/src/lib/router/service_host.h"
#include "platform/base/log.h"
#include "platform/blobs/file_store.h"
#include "platform/blobs/memory_store.h"
#include "platform/blobs/wire.h"
#include "platform/docs/memory_doc_store.h"
#include "platform/docs/sqlite_doc_store.h"
#include "platform/docs/sync_frames.h"
#include "platform/net/identity.h"
#include "platform/runtime/async_mutex.h"
#include "platform/runtime/channel.h"

namespace vorel::node {

using router::CoreEndpoint;
using router::ProtocolHandler;
using router::ProtocolRouter;
using runtime::Task;

// The node's shared state is also what its services see of it.
struct CoreNode::State final : router::ServiceHost {
  explicit State(CoreEndpoint client) : client(std::move(client)) {}

  bool is_closed() const override { return router.is_shut_down(); }
  endpoint::CoreNodeAddr node_addr() const override { return client.endpoint_addr(); }
  const CoreEndpoint& net_client() const override { return client; }

  // Members are destroyed in reverse order, so the queue ends, the docs engine and the gossip
  // handle are released before the stores, the router and the endpoint.
  CoreEndpoint client;
  ProtocolRouter router;
  std::shared_ptr<blobs::BlobStore> blob_store;
  // Empty until `finalize` builds it, because it needs the blob store, which is set after
  // construction.
  std::optional<blob_service::Downloader> blob_downloader;
  std::shared_ptr<gossip_service::CoreGossip> gossip;
  std::unique_ptr<docs::DocStore> doc_store;  // until the engine takes it
  std::shared_ptr<docs_service::DocsEngine> docs;
  std::optional<std::filesystem::path> directory;
  runtime::AsyncMutex accept_turn;  // accept_vorel callers (and reactors) take turns
  std::optional<runtime::Receiver<VorelIncoming>> accept_queue;
  // Holds the queue open until the router is down, also when no framework ALPN feeds it.
  std::optional<runtime::Sender<VorelIncoming>> queue_open;
};

namespace {

// Puts every connection of one framework ALPN on the node's accept queue. When the queue is
// full, up to kAcceptWaitLimit connections (of all framework ALPNs together) wait for room;
// further ones are refused at once.
class VorelQueueHandler final : public ProtocolHandler {
 public:
  VorelQueueHandler(std::vector<uint8_t> alpn, runtime::Sender<VorelIncoming> queue,
                    std::shared_ptr<std::atomic<size_t>> waiting)
      : alpn_(std::move(alpn)), queue_(std::move(queue)), waiting_(std::move(waiting)) {}

  Task<void> accept(connection::RpcConnection connection) override {
    // A queue whose receiver is gone drops the connection, which closes it.
    if (auto permit = queue_.try_reserve()) {
      permit->send(VorelIncoming{alpn_, std::move(connection)});
      co_return;
    }
    // Checked before counting, so that a connection nobody can take any more is dropped quietly
    // and not refused as if the queue were merely full.
    if (queue_.is_closed()) co_return;
    // Gives the waiting place back when the coroutine ends, including when its frame is destroyed
    // while suspended in `send`.
    struct Waiting {
      std::atomic<size_t>& count;
      ~Waiting() { count.fetch_sub(1); }
    };
    // `fetch_add` returns the count before the addition, so taking a place and testing the limit
    // are one atomic step. With a limit of 2, callers that read 0 and 1 wait; one that reads 2
    // undoes its own addition and is refused. A separate load and add would let two callers take
    // the last place.
    if (waiting_->fetch_add(1) >= kAcceptWaitLimit) {
      waiting_->fetch_sub(1);
      refuse(connection);
      co_return;
    }
    // Made only past the limit check: the refusing branch has already subtracted its own addition,
    // and a guard there would subtract twice.
    Waiting waiting{*waiting_};
    // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries twice.
    VorelIncoming incoming{alpn_, std::move(connection)};
    co_await queue_.send(std::move(incoming));
  }

 private:
  static void refuse(const connection::RpcConnection& connection) {
    const std::string peer = net::to_hex(connection.connection().remote_id());
    log::warn("accept queue full: refusing a connection from " + peer, {.peer = peer});
    net::Connection quic = connection.connection();
    quic.close(kAcceptQueueFullCode,
               {reinterpret_cast<const uint8_t*>(kAcceptQueueFullReason.data()),
                kAcceptQueueFullReason.size()});
  }

  const std::vector<uint8_t> alpn_;
  const runtime::Sender<VorelIncoming> queue_;
  const std::shared_ptr<std::atomic<size_t>> waiting_;
};

// Creates the node's directory with its parents and keeps it private to the owner.
Status prepare_directory(const std::filesystem::path& directory) {
  std::error_code error;
  // The `error_code` overload reports failure as a value instead of throwing; a directory that
  // already exists is no error.
  std::filesystem::create_directories(directory, error);
  if (error) {
    return fail(Error::io("creating " + directory.string() + ": " + error.message()));
  }
  // Also narrows a directory left by an earlier run with wider permissions. Only the last
  // directory is changed; its parents keep their modes.
  if (::chmod(directory.c_str(), 0700) != 0) {
    return fail(Error::io("restricting " + directory.string() + ": " +
                          std::system_category().message(errno)));
  }
  return {};
}

std::vector<uint8_t> blobs_alpn() {
  return {blobs::kBlobsAlpn.begin(), blobs::kBlobsAlpn.end()};
}

std::vector<uint8_t> gossip_alpn() {
  return {gossip_service::kGossipAlpn.begin(), gossip_service::kGossipAlpn.end()};
}

std::vector<uint8_t> docs_alpn() { return {docs::kDocsAlpn.begin(), docs::kDocsAlpn.end()}; }

// Sets 0o600 on one of the node's files; a file that is not there is no error.
Status harden_file_private(const std::filesystem::path& path) {
  if (::chmod(path.c_str(), 0600) != 0 && errno != ENOENT) {
    return fail(Error::io("restricting " + path.string() + ": " + std::strerror(errno)));
  }
  return Status{};
}

// The document store: `docs.kvdb` under the node's directory (created private, so its secrets
// are never readable by others, not even briefly), else in memory.
Result<std::unique_ptr<docs::DocStore>> open_doc_store(
    const std::optional<std::filesystem::path>& directory) {
  if (!directory) return std::unique_ptr<docs::DocStore>(std::make_unique<docs::MemoryDocStore>());
  const auto path = *directory / "docs.kvdb";
  // Without O_TRUNC or O_EXCL an existing database keeps its content. The mode counts only for a
  // newly created file, so an older file with wider permissions is narrowed later, in `finalize`.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::io("creating " + path.string() + ": " + std::strerror(errno)));
  ::close(fd);
  // On a first run this opens the empty file just created, which SQLite accepts as a new database.
  auto store = docs::SqliteDocStore::open(path);
  if (!store) return fail(store.error());
  return std::unique_ptr<docs::DocStore>(std::move(*store));
}

// The blob store: in files under the node's directory, else in memory.
Result<std::shared_ptr<blobs::BlobStore>> open_blob_store(
    const std::optional<std::filesystem::path>& directory) {
  if (!directory) {
    return std::shared_ptr<blobs::BlobStore>(std::make_shared<blobs::MemoryStore>());
  }
  auto store = blobs::FileStore::open(*directory / "blobs.db");
  if (!store) return fail(store.error());
  return std::shared_ptr<blobs::BlobStore>(std::move(*store));
}

// The one place where a node's services are started and mounted on its router; the framework
// ALPNs are mounted last, after the content protocols.
Status finalize(CoreNode::State& state, const std::vector<std::vector<uint8_t>>& vorel_alpns,
                runtime::Sender<VorelIncoming> queue) {
  // Comes first because the docs engine below takes the downloader, and likewise the gossip
  // instance.
  state.blob_downloader.emplace(state.blob_store, state.client);
  state.router.add(blobs_alpn(), std::make_shared<blob_service::BlobProtocol>(state.blob_store));
  state.gossip = gossip_service::CoreGossip::spawn(state.client);
  state.router.add(gossip_alpn(), state.gossip->protocol());

  std::optional<std::filesystem::path> default_author;
  if (state.directory) default_author = *state.directory / "default-author";
  // The node's author is its endpoint key, so its author id is its endpoint id.
  auto engine = docs_service::DocsEngine::spawn(
      {std::move(state.doc_store), default_author, state.blob_store, *state.blob_downloader,
       state.gossip, state.client},
      state.client.secret_key());
  // Gossip is already running at this point; `create` sees that `state.gossip` is set and closes
  // it.
  if (!engine) return fail(engine.error());
  state.docs = std::move(*engine);
  if (state.directory) {
    // Runs after the engine has started, so that files written during its start are covered too.
    for (const char* name : {"docs.kvdb", "default-author"}) {
      if (auto hardened = harden_file_private(*state.directory / name); !hardened) return hardened;
    }
  }
  state.router.add(docs_alpn(), state.docs->protocol());

  // Shared by the handlers below; a counter for each would multiply the limit by the number of
  // framework ALPNs.
  auto waiting = std::make_shared<std::atomic<size_t>>(0);
  for (const auto& alpn : vorel_alpns) {
    state.router.add(alpn, std::make_shared<VorelQueueHandler>(alpn, queue, waiting));
  }
  return Status{};
}

}  // namespace

// Each failure after the endpoint is up closes it explicitly, since closing must be awaited and a
// destructor cannot do that.
Task<Result<CoreNode>> CoreNode::create(std::optional<std::filesystem::path> directory,
                                        std::vector<std::vector<uint8_t>> vorel_alpns,
                                        std::optional<endpoint::CoreEndpointConfig> config) {
  if (directory) {
    if (auto prepared = prepare_directory(*directory); !prepared) co_return fail(prepared.error());
  }
  endpoint::CoreEndpointConfig endpoint_config =
      config ? std::move(*config) : endpoint::CoreEndpointConfig{};
  // Replaces any ALPN list in the caller's config. It must name the same protocols that `finalize`
  // mounts.
  endpoint_config.alpns = {blobs_alpn(), gossip_alpn(), docs_alpn()};
  endpoint_config.alpns.insert(endpoint_config.alpns.end(), vorel_alpns.begin(), vorel_alpns.end());
  auto client = co_await CoreEndpoint::create_with_config(endpoint_config);
  if (!client) co_return fail(client.error());
  auto store = open_blob_store(directory);
  if (!store) {
    co_await client->close();
    co_return fail(store.error());
  }

  auto doc_store = open_doc_store(directory);
  if (!doc_store) {
    co_await client->close();
    co_return fail(doc_store.error());
  }

  auto state = std::make_shared<State>(std::move(*client));
  state->blob_store = std::move(*store);
  state->doc_store = std::move(*doc_store);
  state->directory = directory;
  auto [queue_sender, queue_receiver] = runtime::channel<VorelIncoming>(kAcceptQueueCapacity);
  state->accept_queue.emplace(std::move(queue_receiver));
  // Copies the sender before the original is moved into `finalize` below.
  state->queue_open.emplace(queue_sender);
  if (auto finalized = finalize(*state, vorel_alpns, std::move(queue_sender)); !finalized) {
    // Gossip goes before the endpoint, as its goodbyes need open connections. It is still null if
    // `finalize` failed before starting it.
    if (state->gossip) co_await state->gossip->close();
    co_await state->client.close();
    co_return fail(finalized.error());
  }
  // Started last, when each protocol is mounted and the state its handlers use is complete.
  state->router.start(state->client);
  co_return CoreNode(std::move(state));
}

Task<Result<VorelIncoming>> CoreNode::accept_vorel() const {
  // Keeps the state alive across the awaits even if the `CoreNode` goes away meanwhile; `this` is
  // not used after this line.
  auto state = state_;
  // Held until this coroutine ends, so there is one receive at a time and other callers queue
  // here.
  auto turn = co_await state->accept_turn.lock();
  auto incoming = co_await state->accept_queue->recv();
  if (!incoming) co_return fail(Error::closed("vorel accept channel closed"));
  co_return std::move(*incoming);
}

Task<void> CoreNode::close() const {
  auto state = state_;
  // A failed sync is only logged, so it cannot keep the node from closing.
  if (auto synced = state->blob_store->sync(); !synced) {
    log::debug("CoreNode::close: store.sync_db error: " + synced.error().display());
  }
  // Docs stop before the gossip instance they were given, and both before the router. A call made
  // after shutdown skips this part.
  if (!state->router.is_shut_down()) {
    state->docs->close();
    co_await state->gossip->close();
  }
  // Dropping the node's own sender lets waiting `accept_vorel` callers get their closed error, but
  // not before the router is down.
  if (co_await state->router.shutdown()) state->queue_open.reset();
}

Result<std::vector<blobs::Hash>> CoreNode::collect_blob_garbage() const {
  // If the hashes in use cannot be listed, nothing is collected: an incomplete set could cost
  // documents their content.
  auto keep = state_->docs->content_hashes();
  if (!keep) return fail(keep.error());
  return state_->blob_store->collect_garbage(*keep);
}

bool CoreNode::is_closed() const { return state_->is_closed(); }

std::string CoreNode::node_id() const { return state_->client.endpoint_id(); }

endpoint::CoreNodeAddr CoreNode::node_addr() const { return state_->node_addr(); }

// Works one way: this node learns the other's current addresses and relay, while the other learns
// nothing. Call it on both for both directions.
Status CoreNode::add_node_addr(const CoreNode& other) const {
  const net::Endpoint& theirs = other.state_->client.endpoint();
  net::Endpoint ours = state_->client.endpoint();  // a handle: copies share the endpoint
  ours.add_node_addr(theirs.id(), theirs.direct_addresses(), theirs.home_relay());
  return {};
}

// `finalize` gives the docs engine this same key as the node's author, so it stands for both
// identities and must be kept secret.
std::array<uint8_t, 32> CoreNode::export_secret_key() const { return state_->client.secret_key(); }

bool CoreNode::has_hooks() const { return state_->client.has_hooks(); }
bool CoreNode::has_monitoring() const { return state_->client.has_monitoring(); }

std::optional<admission::CoreHookReceiver> CoreNode::take_hook_receiver() const {
  const auto& slot = state_->client.hook_receiver_slot();
  if (!slot) return std::nullopt;
  return slot->take();
}

std::string CoreNode::transport_metrics_prometheus() const {
  return monitor::to_prometheus(state_->client.transport_metrics());
}

const CoreEndpoint& CoreNode::net_client() const { return state_->client; }

// Shares ownership of the whole `State`, so a service holding the result keeps the endpoint and
// stores alive after the last `CoreNode` is gone.
std::shared_ptr<const router::ServiceHost> CoreNode::service_host() const { return state_; }

// The reference points into `State`; copy the pointer to keep the store beyond the node's
// lifetime.
const std::shared_ptr<blobs::BlobStore>& CoreNode::blob_store() const {
  return state_->blob_store;
}

const blob_service::Downloader& CoreNode::blob_downloader() const {
  return *state_->blob_downloader;
}

const std::shared_ptr<gossip_service::CoreGossip>& CoreNode::gossip() const {
  return state_->gossip;
}

const std::shared_ptr<docs_service::DocsEngine>& CoreNode::docs_engine() const {
  return state_->docs;
}

}  // namespace vorel::node
