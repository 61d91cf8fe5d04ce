// A node's document engine: the documents and authors in its store, writes signed with its
// authors, queries, tickets, and live sync. Live sync of a document joins the gossip topic of
// that document (new entries travel as they are written) and reconciles the whole document with
// every new neighbour and every peer named to `start_sync` over kDocsAlpn. Remote entries are
// stored only once both their signatures verify; the content of those the download policy wants
// is fetched into the blob store.
//
// Content of local writes is kept only by the entries naming it: the blob store holds it under
// a temporary tag until the entry is stored, and `content_hashes` is what blob collection must
// keep.
//
// Thread safety: any thread. Store calls are serialised by one lock; no I/O waits under it, and
// the events a write raises are published once it is released, in the order the writes were stored.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/src/lib/blob_service/downloader.h"
#include "core/src/lib/docs_service/doc_ticket.h"
#include "core/src/lib/docs_service/docs_client.h"
#include "core/src/lib/router/net_client.h"
#include "core/src/lib/router/protocol_router.h"
#include "platform/docs/doc_store.h"
#include "platform/net/identity.h"
#include "platform/runtime/task.h"

namespace vorel::gossip_service {
class CoreGossip;
}  // namespace vorel::gossip_service

namespace vorel::docs_service {

class EventStream;

// A reconciliation run with no message for this long is given up.
inline constexpr std::chrono::seconds kSyncIdleTimeout{60};
// When a neighbour comes up the node with the smaller id starts the run; the other one starts
// it itself if none came after this long.
inline constexpr std::chrono::seconds kSyncFallbackDelay{5};
// Runs one connection may have served at once, and the node in all: each may hold a message of
// up to 64 MiB while it is taken in, so the node-wide bound is also a bound on that memory.
inline constexpr size_t kMaxRunsPerConnection = 4;
inline constexpr size_t kMaxServedRuns = 16;

struct DocsEngineConfig {
  std::unique_ptr<docs::DocStore> store;
  // Where the default author's id is kept; nullopt for a node that keeps nothing.
  std::optional<std::filesystem::path> default_author_file;
  std::shared_ptr<blobs::BlobStore> blobs;
  blob_service::Downloader downloader;
  std::shared_ptr<gossip_service::CoreGossip> gossip;
  router::CoreEndpoint endpoint;
};

class DocsEngine {
 public:
  // Imports `node_author` and makes it the default author. Errors: the store's.
  static Result<std::shared_ptr<DocsEngine>> spawn(DocsEngineConfig config,
                                                   const docs::AuthorSecret& node_author);

  // Serves kDocsAlpn.
  std::shared_ptr<router::ProtocolHandler> protocol();
  // Stops every run, download and subscription and ends every event stream. Idempotent.
  void close();
  bool is_closed() const;

  Result<docs::NamespaceId> create();
  Result<docs::AuthorId> create_author();
  docs::AuthorId default_author() const;
  // Adds the document, or upgrades it to writable. Errors: a secret not of the namespace.
  Result<docs::NamespaceId> import(const DocCapability& capability);
  Result<bool> holds(const docs::NamespaceId& ns);

  // Errors: an author without a key here; a read-only document; an empty value; the store's.
  runtime::Task<Result<docs::Hash>> set_bytes(docs::NamespaceId ns, docs::AuthorId author,
                                              docs::Bytes key, docs::Bytes value);
  // Writes a deletion of the author's entries under `prefix`; returns how many it removed.
  runtime::Task<Result<uint64_t>> del(docs::NamespaceId ns, docs::AuthorId author,
                                      docs::Bytes prefix);
  Result<std::optional<docs::SignedEntry>> get_exact(const docs::NamespaceId& ns,
                                                     const docs::AuthorId& author,
                                                     std::span<const uint8_t> key);
  enum class Query { kKeyExact, kKeyPrefix, kLatestPrefix };
  Result<std::vector<docs::SignedEntry>> query(const docs::NamespaceId& ns, Query query,
                                               std::span<const uint8_t> key, size_t limit);
  runtime::Task<Result<docs::Bytes>> read_content(docs::Hash hash);

  // Errors: write access asked of a read-only document.
  Result<std::string> share(const docs::NamespaceId& ns, DocCapability::Kind kind,
                            bool with_addresses);

  Result<std::shared_ptr<EventStream>> subscribe(const docs::NamespaceId& ns);
  Status start_sync(const docs::NamespaceId& ns, const std::vector<net::EndpointId>& peers);
  Status leave(const docs::NamespaceId& ns);

  Status set_download_policy(const docs::NamespaceId& ns, const docs::DownloadPolicy& policy);
  Result<docs::DownloadPolicy> download_policy(const docs::NamespaceId& ns);

  // Every content hash the documents name: what blob collection must keep.
  Result<std::vector<docs::Hash>> content_hashes();

  struct State;

 private:
  explicit DocsEngine(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

CoreDocEntry to_core_entry(const docs::Entry& entry);

}  // namespace vorel::docs_service
