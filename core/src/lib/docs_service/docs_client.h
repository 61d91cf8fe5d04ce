// What a docs client offers over a node's document engine: creating, importing, opening and
// joining documents, and per document writing, deleting, querying, sharing, syncing, live
// events and the download policy. Ids, author ids and content hashes are 64 lower-case hex
// characters.
//
// Every failure is a Result error whose message is the parser's or the engine's. Once the node
// is closed every operation fails with kClosed "node is closed".
// Copies share the node (CoreDocsClient), the document (CoreDoc) or the subscription
// (CoreDocEventReceiver). Thread safety: any thread; concurrent `recv` calls take turns.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/src/lib/router/service_host.h"
#include "platform/base/error.h"
#include "platform/runtime/task.h"

namespace vorel::docs_service {

class DocsEngine;
class EventStream;

using Bytes = std::vector<uint8_t>;

struct CoreDocEntry {
  std::string author_id;
  Bytes key;
  std::string content_hash;
  uint64_t content_len = 0;
  uint64_t timestamp = 0;  // µs since the epoch as the writer's clock read it

  bool operator==(const CoreDocEntry&) const = default;
};

// `kind` is one of "insert_local", "insert_remote", "content_ready", "pending_content_ready",
// "neighbor_up", "neighbor_down", "sync_finished"; the fields each kind sets are filled, the
// others stay empty.
struct CoreDocEvent {
  std::string kind;
  std::optional<CoreDocEntry> entry;     // insert_local, insert_remote
  std::optional<std::string> from_peer;  // insert_remote
  std::optional<std::string> hash;       // content_ready
  std::optional<std::string> peer;       // neighbor_up, neighbor_down, sync_finished
};

// `mode` is "everything", "nothing_except" or "everything_except".
struct CoreDownloadPolicy {
  std::string mode;
  std::vector<Bytes> prefixes;

  bool operator==(const CoreDownloadPolicy&) const = default;
};

// The refusal of a download-policy mode, for callers that check it before going async:
// "mode must be 'everything', 'nothing_except', or 'everything_except', got '{mode}'"; nullopt
// for a valid mode.
std::optional<std::string> download_mode_error(const std::string& mode);

class CoreDocEventReceiver {
 public:
  explicit CoreDocEventReceiver(std::shared_ptr<EventStream> stream) : stream_(std::move(stream)) {}
  // The next event; nullopt once the subscription ended (its queue overflowed, or the node
  // closed). Cancellation: total.
  runtime::Task<std::optional<Result<CoreDocEvent>>> recv() const;

 private:
  std::shared_ptr<EventStream> stream_;
};

class CoreDoc {
 public:
  CoreDoc(std::shared_ptr<DocsEngine> engine, std::array<uint8_t, 32> namespace_id)
      : engine_(std::move(engine)), namespace_id_(namespace_id) {}

  std::string doc_id() const;

  // Adds `value` to the blob store and writes it under (author, key); returns the content hash.
  // Errors: the author parser's message; an author this node has no key for; a read-only
  // document; an empty value.
  runtime::Task<Result<std::string>> set_bytes(std::string author_hex, Bytes key,
                                               Bytes value) const;
  // Deletes the author's entries under `prefix`; returns how many were removed.
  runtime::Task<Result<uint64_t>> del(std::string author_hex, Bytes prefix) const;
  // The content of (author, key); nullopt when there is none or it was deleted.
  runtime::Task<Result<std::optional<Bytes>>> get_exact(std::string author_hex, Bytes key) const;

  // One entry per author under exactly `key`, by author id.
  runtime::Task<Result<std::vector<CoreDocEntry>>> query_key_exact(
      Bytes key, std::optional<uint64_t> limit) const;
  // Every entry whose key starts with `prefix`, by (key, author).
  runtime::Task<Result<std::vector<CoreDocEntry>>> query_key_prefix(
      Bytes prefix, std::optional<uint64_t> limit) const;
  // The newest entry under exactly `key`; nullopt when none, or the newest is a deletion.
  runtime::Task<Result<std::optional<CoreDocEntry>>> query_latest_exact(Bytes key) const;
  // The newest entry per key under `prefix`, keys whose newest write is a deletion left out.
  runtime::Task<Result<std::vector<CoreDocEntry>>> query_latest_prefix(
      Bytes prefix, std::optional<uint64_t> limit) const;

  // Errors: the hash parser's message; the blob store's.
  runtime::Task<Result<Bytes>> read_entry_content(std::string content_hash_hex) const;

  // A ticket with the capability `mode` names ("read", "Read", "write", "Write") and this node,
  // by id only or with its addresses. Errors: "mode must be 'read' or 'write'"; write access
  // asked of a read-only document.
  runtime::Task<Result<std::string>> share(std::string mode, bool with_addresses) const;

  runtime::Task<Result<CoreDocEventReceiver>> subscribe() const;
  // Joins the document's swarm through `peers` (endpoint id texts) and reconciles with each at
  // once. Errors: the first peer text that does not parse (nothing is started then).
  runtime::Task<Status> start_sync(std::vector<std::string> peers) const;
  runtime::Task<Status> leave() const;

  // Errors: an unknown mode (download_mode_error's text).
  runtime::Task<Status> set_download_policy(CoreDownloadPolicy policy) const;
  runtime::Task<Result<CoreDownloadPolicy>> get_download_policy() const;

 private:
  std::shared_ptr<DocsEngine> engine_;
  std::array<uint8_t, 32> namespace_id_;
};

using DocAndEvents = std::pair<CoreDoc, CoreDocEventReceiver>;

class CoreDocsClient {
 public:
  // Over the document engine that `host`, the node, serves.
  CoreDocsClient(std::shared_ptr<const router::ServiceHost> host,
                 std::shared_ptr<DocsEngine> engine)
      : host_(std::move(host)), engine_(std::move(engine)) {}

  runtime::Task<Result<CoreDoc>> create() const;
  // Returns the new author's id text.
  runtime::Task<Result<std::string>> create_author() const;
  // Imports the ticket's document and makes its peers' addresses known; no sync starts.
  // Errors: the ticket decoder's message.
  runtime::Task<Result<CoreDoc>> join(std::string ticket) const;
  // As `join`, then subscribes and starts syncing with the ticket's peers; no event of that
  // sync is missed.
  runtime::Task<Result<DocAndEvents>> join_and_subscribe(std::string ticket) const;
  // As `join_and_subscribe` for a read capability of `namespace_hex` and the one peer.
  // Errors: as `open`, then the endpoint id parser's message.
  runtime::Task<Result<DocAndEvents>> join_and_subscribe_namespace(std::string namespace_hex,
                                                                   std::string peer_hex) const;
  // The document if this node holds it. Errors: the hex decoder's message;
  // "namespace_id must be 32 bytes (64 hex chars)".
  runtime::Task<Result<std::optional<CoreDoc>>> open(std::string namespace_hex) const;
  // Errors: "namespace id must be 32 bytes".
  runtime::Task<Result<CoreDoc>> open_or_import_read(Bytes namespace_id) const;
  // Errors: "namespace secret must be 32 bytes". Upgrades a document held read-only.
  runtime::Task<Result<CoreDoc>> open_or_import_write(Bytes namespace_secret) const;

 private:
  // The engine, or null once the node is closed.
  std::shared_ptr<DocsEngine> open_engine() const;

  std::shared_ptr<const router::ServiceHost> host_;
  std::shared_ptr<DocsEngine> engine_;
};

}  // namespace vorel::docs_service
