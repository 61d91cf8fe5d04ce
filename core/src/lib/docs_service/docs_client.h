// What a docs client offers over a node's document engine: creating, importing, opening and
// joining documents, and per document writing, deleting, querying, sharing, syncing, live
// events and the download policy. Namespace, author and endpoint ids and content hashes are the
// platform's types, and events, capabilities and policy modes are typed too; their text forms
// belong to the callers (the bindings parse and write them). A ticket is text, as the user
// hands it over.
//
// Every failure is a Result error whose message is the ticket decoder's or the engine's. Once
// the node is closed every operation fails with kClosed "node is closed".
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

#include "core/src/lib/docs_service/doc_entry.h"
#include "core/src/lib/docs_service/doc_event.h"
#include "core/src/lib/docs_service/doc_ticket.h"
#include "core/src/lib/router/service_host.h"
#include "platform/base/error.h"
#include "platform/docs/entry.h"
#include "platform/net/identity.h"
#include "platform/runtime/task.h"

namespace vorel::docs_service {

class DocsEngine;
class EventStream;

using Bytes = std::vector<uint8_t>;

enum class DownloadMode : uint8_t {
  kEverything,        // every entry's content; the prefixes play no part
  kNothingExcept,     // only the content of entries under the prefixes
  kEverythingExcept,  // all but the content of entries under the prefixes
};

struct CoreDownloadPolicy {
  DownloadMode mode = DownloadMode::kEverything;
  std::vector<Bytes> prefixes;

  bool operator==(const CoreDownloadPolicy&) const = default;
};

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
  CoreDoc(std::shared_ptr<DocsEngine> engine, docs::NamespaceId namespace_id)
      : engine_(std::move(engine)), namespace_id_(namespace_id) {}

  docs::NamespaceId doc_id() const { return namespace_id_; }
  // Ok while the node is open, else kClosed "node is closed": the check every operation makes
  // first, for callers that must report it before anything else.
  Status check_open() const;

  // Adds `value` to the blob store and writes it under (author, key); returns the content hash.
  // Errors: an author this node has no key for; a read-only document; an empty value.
  runtime::Task<Result<docs::Hash>> set_bytes(docs::AuthorId author, Bytes key, Bytes value) const;
  // Deletes the author's entries under `prefix`; returns how many were removed.
  runtime::Task<Result<uint64_t>> del(docs::AuthorId author, Bytes prefix) const;
  // The content of (author, key); nullopt when there is none or it was deleted.
  runtime::Task<Result<std::optional<Bytes>>> get_exact(docs::AuthorId author, Bytes key) const;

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

  // Errors: the blob store's.
  runtime::Task<Result<Bytes>> read_entry_content(docs::Hash content_hash) const;

  // A ticket with the capability `kind` and this node, by id only or with its addresses.
  // Errors: write access asked of a read-only document.
  runtime::Task<Result<std::string>> share(DocCapability::Kind kind, bool with_addresses) const;

  runtime::Task<Result<CoreDocEventReceiver>> subscribe() const;
  // Joins the document's swarm through `peers` and reconciles with each at once.
  runtime::Task<Status> start_sync(std::vector<net::EndpointId> peers) const;
  runtime::Task<Status> leave() const;

  runtime::Task<Status> set_download_policy(CoreDownloadPolicy policy) const;
  // A policy of kEverythingExcept without prefixes reads as kEverything.
  runtime::Task<Result<CoreDownloadPolicy>> get_download_policy() const;

 private:
  std::shared_ptr<DocsEngine> engine_;
  docs::NamespaceId namespace_id_;
};

using DocAndEvents = std::pair<CoreDoc, CoreDocEventReceiver>;

class CoreDocsClient {
 public:
  // Over the document engine that `host`, the node, serves.
  CoreDocsClient(std::shared_ptr<const router::ServiceHost> host,
                 std::shared_ptr<DocsEngine> engine)
      : host_(std::move(host)), engine_(std::move(engine)) {}

  // Ok while the node is open, else kClosed "node is closed": the check every operation makes
  // first, for callers that must report it before anything else.
  Status check_open() const;

  runtime::Task<Result<CoreDoc>> create() const;
  runtime::Task<Result<docs::AuthorId>> create_author() const;
  // Imports the ticket's document and makes its peers' addresses known; no sync starts.
  // Errors: the ticket decoder's message.
  runtime::Task<Result<CoreDoc>> join(std::string ticket) const;
  // As `join`, then subscribes and starts syncing with the ticket's peers; no event of that
  // sync is missed.
  runtime::Task<Result<DocAndEvents>> join_and_subscribe(std::string ticket) const;
  // As `join_and_subscribe` for a read capability of `ns` and the one peer.
  runtime::Task<Result<DocAndEvents>> join_and_subscribe_namespace(docs::NamespaceId ns,
                                                                   net::EndpointId peer) const;
  // The document if this node holds it.
  runtime::Task<Result<std::optional<CoreDoc>>> open(docs::NamespaceId ns) const;
  runtime::Task<Result<CoreDoc>> open_or_import_read(docs::NamespaceId ns) const;
  // Errors: "namespace secret must be 32 bytes". Upgrades a document held read-only. The secret
  // is wiped once used.
  runtime::Task<Result<CoreDoc>> open_or_import_write(Bytes namespace_secret) const;

 private:
  // The engine, or null once the node is closed.
  std::shared_ptr<DocsEngine> open_engine() const;

  std::shared_ptr<const router::ServiceHost> host_;
  std::shared_ptr<DocsEngine> engine_;
};

}  // namespace vorel::docs_service
