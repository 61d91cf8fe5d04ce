// A node: one endpoint with a protocol router on top. The framework's own ALPNs are served by
// queue handlers that put each incoming connection on the node's accept queue (256), where
// Python (`accept_vorel`) or a reactor takes them. Content services are mounted on the same
// router by `finalize`. A persistent node keeps its stores in a private directory (0o700).
//
// Copies share the node; closing through any copy closes it for all.
// Thread safety: any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/lib/connection/connection.h"
#include "core/src/lib/endpoint/endpoint_config.h"
#include "core/src/lib/endpoint/node_addr.h"
#include "core/src/lib/router/net_client.h"
#include "platform/runtime/task.h"

namespace vorel::blobs {
class BlobStore;
}  // namespace vorel::blobs

namespace vorel::blob_service {
class Downloader;
}  // namespace vorel::blob_service

namespace vorel::gossip_service {
class CoreGossip;
}  // namespace vorel::gossip_service

namespace vorel::docs_service {
class DocsEngine;
}  // namespace vorel::docs_service

namespace vorel::router {
class ServiceHost;
}  // namespace vorel::router

namespace vorel::node {

inline constexpr size_t kAcceptQueueCapacity = 256;
// Connections that may wait for room once the accept queue is full; beyond them a new
// connection is closed at once with kAcceptQueueFullCode, so that connections nobody takes
// cannot pile up without bound.
inline constexpr size_t kAcceptWaitLimit = 64;
inline constexpr uint64_t kAcceptQueueFullCode = 503;
inline constexpr std::string_view kAcceptQueueFullReason = "accept queue full";

// A connection taken from the accept queue, with the framework ALPN it arrived on.
struct VorelIncoming {
  std::vector<uint8_t> alpn;
  connection::RpcConnection connection;
};

class CoreNode {
 public:
  // An in-memory node (no directory), or a persistent one whose stores live under `directory`
  // (created with its parents, mode 0o700). `vorel_alpns` are the framework ALPNs queued for
  // `accept_vorel`; `config` as for a configured endpoint (its ALPNs are replaced by the
  // router's). Errors: endpoint build failures, directory failures (kIo).
  static runtime::Task<Result<CoreNode>> create(std::optional<std::filesystem::path> directory,
                                                std::vector<std::vector<uint8_t>> vorel_alpns,
                                                std::optional<endpoint::CoreEndpointConfig> config);

  // The next connection on a framework ALPN; callers take turns. Errors: kClosed
  // "vorel accept channel closed" once the node is closed. Cancellation: total.
  runtime::Task<Result<VorelIncoming>> accept_vorel() const;

  // Flushes the blob store (a failure is logged), stops the document engine, leaves every
  // gossip topic, then shuts the
  // router down (endpoint, protocols, accept queue). Idempotent.
  runtime::Task<void> close() const;
  bool is_closed() const;

  std::string node_id() const;  // 64 lower-case hex characters
  endpoint::CoreNodeAddr node_addr() const;
  // Makes `other`'s current address known to this node's endpoint.
  Status add_node_addr(const CoreNode& other) const;
  std::array<uint8_t, 32> export_secret_key() const;
  // Built with `enable_hooks` (it has a hook receiver slot), taken or not.
  bool has_hooks() const;
  bool has_monitoring() const;
  // The hook receiver, once; nullopt without hooks or once taken.
  std::optional<admission::CoreHookReceiver> take_hook_receiver() const;
  // The endpoint's transport counters in Prometheus text form (48 lines).
  std::string transport_metrics_prometheus() const;
  // A bare endpoint handle sharing this node's endpoint.
  const router::CoreEndpoint& net_client() const;
  // What the content services' clients hold of this node; shares the node.
  std::shared_ptr<const router::ServiceHost> service_host() const;
  // The content services, shared with the node's protocol handlers.
  const std::shared_ptr<blobs::BlobStore>& blob_store() const;
  const blob_service::Downloader& blob_downloader() const;
  const std::shared_ptr<gossip_service::CoreGossip>& gossip() const;
  const std::shared_ptr<docs_service::DocsEngine>& docs_engine() const;
  // Deletes the blobs nothing keeps: no tag, no running download, no document entry naming
  // them. Returns their hashes.
  Result<std::vector<std::array<uint8_t, 32>>> collect_blob_garbage() const;

  struct State;  // shared with the node's handlers

 private:
  explicit CoreNode(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace vorel::node
