/*
 * Carries the calls of a docs client and of its open documents to a shared engine, converting
 * entries, limits and download policies on the way. Client calls take the engine from open_engine,
 * which yields none once the host is closed; document calls ask the engine itself whether it is
 * closed. Joining by ticket decodes the text, gives the peers' addresses to the endpoint and
 * imports the capability; the subscribing form then subscribes and starts the sync, in that order.
 * Key material is wiped as soon as the import no longer needs it.
 */
#include "core/src/lib/docs_service/docs_client.h"

#include "core/src/lib/docs_service/docs_engine.h"
#include "core/src/lib/docs_service/event_stream.h"
#include "platform/crypto/wipe.h"

namespace vorel::docs_service {

using runtime::Task;
using NamespaceId = docs::NamespaceId;

namespace {

std::unexpected<Error> node_closed() { return fail(Error::closed("node is closed")); }

// A missing limit becomes 0 and 25 stays 25. An explicit 0 would be indistinguishable from a
// missing one here, so callers must answer it themselves before they call.
size_t limit_of(std::optional<uint64_t> limit) {
  // 0 asks for nothing; the store reads 0 as "no limit", so it never gets there.
  return limit ? static_cast<size_t>(*limit) : 0;
}

std::vector<CoreDocEntry> core_entries(const std::vector<docs::SignedEntry>& entries) {
  std::vector<CoreDocEntry> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(to_core_entry(e.entry));
  return out;
}

// The store knows two modes: "everything" is everything except no prefix.
docs::DownloadPolicy policy_from_core(const CoreDownloadPolicy& policy) {
  docs::DownloadPolicy out;
  switch (policy.mode) {
    case DownloadMode::kEverything:
      // Leaves with the default policy before the prefixes are copied: any prefixes that came with
      // kEverything are ignored.
      return out;
    case DownloadMode::kNothingExcept:
      out.mode = docs::DownloadPolicy::Mode::kNothingExcept;
      break;
    case DownloadMode::kEverythingExcept:
      out.mode = docs::DownloadPolicy::Mode::kEverythingExcept;
      break;
  }
  out.prefixes = policy.prefixes;
  return out;
}

// The way back is not exact: kEverythingExcept with no prefixes was stored in the same form as
// kEverything and reads back as kEverything. kNothingExcept keeps its mode even with an empty
// list.
CoreDownloadPolicy policy_to_core(const docs::DownloadPolicy& policy) {
  if (policy.mode == docs::DownloadPolicy::Mode::kNothingExcept) {
    return {DownloadMode::kNothingExcept, policy.prefixes};
  }
  if (policy.prefixes.empty()) return {DownloadMode::kEverything, {}};
  return {DownloadMode::kEverythingExcept, policy.prefixes};
}

// Import comes before the rest because its result is the namespace id that the other steps need.
// Each step returns its own error, and nothing is undone here: if subscribing or starting the sync
// fails, the import has already taken place.
Result<DocAndEvents> subscribe_and_sync(std::shared_ptr<DocsEngine> engine, const DocTicket& ticket) {
  auto ns = engine->import(ticket.capability);
  if (!ns) return fail(ns.error());
  // The subscription comes first, so that no event of the runs below is missed.
  auto stream = engine->subscribe(*ns);
  if (!stream) return fail(stream.error());
  std::vector<net::EndpointId> peers;
  // Only the ids go to the sync. Addresses from a ticket must already be with the endpoint, which
  // is why the ticket path calls remember_addresses first.
  for (const auto& peer : ticket.peers) peers.push_back(peer.id);
  if (auto started = engine->start_sync(*ns, peers); !started) return fail(started.error());
  return DocAndEvents{CoreDoc(engine, *ns), CoreDocEventReceiver(std::move(*stream))};
}

void remember_addresses(const router::ServiceHost& host, const DocTicket& ticket) {
  for (const auto& peer : ticket.peers) {
    net::Endpoint endpoint = host.net_client().endpoint();  // a handle sharing the endpoint
    endpoint.add_node_addr(peer.id, peer.addresses, peer.relay_url);
  }
}

}  // namespace

Task<std::optional<Result<CoreDocEvent>>> CoreDocEventReceiver::recv() const {
  // Holds the stream in the frame, so the receiver may be destroyed while the wait goes on. The
  // end of the stream is reported as nullopt; this method never produces an error Result itself.
  auto stream = stream_;
  auto event = co_await stream->next();
  if (!event) co_return std::nullopt;
  co_return Result<CoreDocEvent>(std::move(*event));
}

// ---- CoreDoc -------------------------------------------------------------------------------

Status CoreDoc::check_open() const {
  if (engine_->is_closed()) return node_closed();
  return {};
}

Task<Result<docs::Hash>> CoreDoc::set_bytes(docs::AuthorId author, Bytes key, Bytes value) const {
  if (engine_->is_closed()) co_return node_closed();
  // The engine and the id are copied before the wait, because the document object may be gone when
  // the coroutine resumes.
  auto engine = engine_;
  const NamespaceId ns = namespace_id_;
  co_return co_await engine->set_bytes(ns, author, std::move(key), std::move(value));
}

Task<Result<uint64_t>> CoreDoc::del(docs::AuthorId author, Bytes prefix) const {
  if (engine_->is_closed()) co_return node_closed();
  auto engine = engine_;
  const NamespaceId ns = namespace_id_;
  co_return co_await engine->del(ns, author, std::move(prefix));
}

// Works in two steps: the entry is looked up by author and key, then its content is read by hash.
// nullopt means there is no such entry; an entry whose content cannot be read gives the error
// instead, so callers can tell the two apart.
Task<Result<std::optional<Bytes>>> CoreDoc::get_exact(docs::AuthorId author, Bytes key) const {
  if (engine_->is_closed()) co_return node_closed();
  auto engine = engine_;
  auto entry = engine->get_exact(namespace_id_, author, key);
  if (!entry) co_return fail(entry.error());
  if (!*entry) co_return std::optional<Bytes>();
  auto content = co_await engine->read_content((*entry)->entry.content_hash);
  if (!content) co_return fail(content.error());
  co_return std::optional<Bytes>(std::move(*content));
}

Task<Result<std::vector<CoreDocEntry>>> CoreDoc::query_key_exact(
    Bytes key, std::optional<uint64_t> limit) const {
  if (engine_->is_closed()) co_return node_closed();
  // An empty optional does not compare equal to 0, so a missing limit passes on to the store,
  // while an explicit 0 gets an empty list.
  if (limit == 0) co_return std::vector<CoreDocEntry>();
  // Nothing in this body suspends, so the members can be read directly; only methods that wait
  // need copies of them.
  auto entries = engine_->query(namespace_id_, DocsEngine::Query::kKeyExact, key, limit_of(limit));
  if (!entries) co_return fail(entries.error());
  co_return core_entries(*entries);
}

Task<Result<std::vector<CoreDocEntry>>> CoreDoc::query_key_prefix(
    Bytes prefix, std::optional<uint64_t> limit) const {
  if (engine_->is_closed()) co_return node_closed();
  if (limit == 0) co_return std::vector<CoreDocEntry>();
  auto entries =
      engine_->query(namespace_id_, DocsEngine::Query::kKeyPrefix, prefix, limit_of(limit));
  if (!entries) co_return fail(entries.error());
  co_return core_entries(*entries);
}

Task<Result<std::optional<CoreDocEntry>>> CoreDoc::query_latest_exact(Bytes key) const {
  if (engine_->is_closed()) co_return node_closed();
  // The newest entry per key under `key` as a prefix, of which only `key` itself counts.
  auto latest = engine_->query(namespace_id_, DocsEngine::Query::kLatestPrefix, key, 0);
  if (!latest) co_return fail(latest.error());
  // For key "a" the store may return both "a" and "ab": the loop picks "a", and if only "ab" is
  // there the result is nullopt. The query above passes 0, no limit, since a shortened list could
  // leave out the very key asked for.
  for (const auto& e : *latest) {
    if (e.entry.key == key) co_return std::optional<CoreDocEntry>(to_core_entry(e.entry));
  }
  co_return std::optional<CoreDocEntry>();
}

Task<Result<std::vector<CoreDocEntry>>> CoreDoc::query_latest_prefix(
    Bytes prefix, std::optional<uint64_t> limit) const {
  if (engine_->is_closed()) co_return node_closed();
  if (limit == 0) co_return std::vector<CoreDocEntry>();
  auto entries =
      engine_->query(namespace_id_, DocsEngine::Query::kLatestPrefix, prefix, limit_of(limit));
  if (!entries) co_return fail(entries.error());
  co_return core_entries(*entries);
}

Task<Result<Bytes>> CoreDoc::read_entry_content(docs::Hash content_hash) const {
  if (engine_->is_closed()) co_return node_closed();
  auto engine = engine_;
  co_return co_await engine->read_content(content_hash);
}

Task<Result<std::string>> CoreDoc::share(DocCapability::Kind kind, bool with_addresses) const {
  if (engine_->is_closed()) co_return node_closed();
  co_return engine_->share(namespace_id_, kind, with_addresses);
}

Task<Result<CoreDocEventReceiver>> CoreDoc::subscribe() const {
  if (engine_->is_closed()) co_return node_closed();
  auto stream = engine_->subscribe(namespace_id_);
  if (!stream) co_return fail(stream.error());
  co_return CoreDocEventReceiver(std::move(*stream));
}

Task<Status> CoreDoc::start_sync(std::vector<net::EndpointId> peers) const {
  if (engine_->is_closed()) co_return node_closed();
  co_return engine_->start_sync(namespace_id_, peers);
}

Task<Status> CoreDoc::leave() const {
  if (engine_->is_closed()) co_return node_closed();
  co_return engine_->leave(namespace_id_);
}

Task<Status> CoreDoc::set_download_policy(CoreDownloadPolicy policy) const {
  if (engine_->is_closed()) co_return node_closed();
  co_return engine_->set_download_policy(namespace_id_, policy_from_core(policy));
}

Task<Result<CoreDownloadPolicy>> CoreDoc::get_download_policy() const {
  if (engine_->is_closed()) co_return node_closed();
  auto policy = engine_->download_policy(namespace_id_);
  if (!policy) co_return fail(policy.error());
  // Returns the policy as the store holds it, which can differ in mode from the one that was set;
  // see policy_to_core.
  co_return policy_to_core(*policy);
}

// ---- CoreDocsClient ------------------------------------------------------------------------

Status CoreDocsClient::check_open() const {
  if (host_->is_closed()) return node_closed();
  return {};
}

// nullptr stands for a closed node, so each caller must test the result before using it. The
// pointer returned keeps the engine object alive for the caller's coroutine, but does not keep the
// node from closing later.
std::shared_ptr<DocsEngine> CoreDocsClient::open_engine() const {
  if (host_->is_closed()) return nullptr;
  return engine_;
}

Task<Result<CoreDoc>> CoreDocsClient::create() const {
  auto engine = open_engine();
  if (!engine) co_return node_closed();
  auto ns = engine->create();
  if (!ns) co_return fail(ns.error());
  co_return CoreDoc(engine, *ns);
}

Task<Result<docs::AuthorId>> CoreDocsClient::create_author() const {
  auto engine = open_engine();
  if (!engine) co_return node_closed();
  co_return engine->create_author();
}

Task<Result<CoreDoc>> CoreDocsClient::join(std::string ticket_text) const {
  auto engine = open_engine();
  if (!engine) co_return node_closed();
  auto ticket = decode_doc_ticket(ticket_text);
  if (!ticket) co_return fail(ticket.error());
  // Done before the import, so that a sync started later on the returned document can reach these
  // peers by id. No sync is started here.
  remember_addresses(*host_, *ticket);
  auto ns = engine->import(ticket->capability);
  // Wiped before the result is looked at, so the material, a secret in a write ticket, is cleared
  // from the ticket whether or not the import succeeded.
  crypto::wipe(ticket->capability.material);
  if (!ns) co_return fail(ns.error());
  co_return CoreDoc(engine, *ns);
}

Task<Result<DocAndEvents>> CoreDocsClient::join_and_subscribe(std::string ticket_text) const {
  auto engine = open_engine();
  if (!engine) co_return node_closed();
  auto ticket = decode_doc_ticket(ticket_text);
  if (!ticket) co_return fail(ticket.error());
  remember_addresses(*host_, *ticket);
  // Kept in a local and not returned at once, so that the wipe runs on success and on failure
  // alike. It cannot come earlier, as the import inside still reads the material.
  auto joined = subscribe_and_sync(engine, *ticket);
  crypto::wipe(ticket->capability.material);
  co_return joined;
}

Task<Result<DocAndEvents>> CoreDocsClient::join_and_subscribe_namespace(
    NamespaceId ns, net::EndpointId peer) const {
  auto engine = open_engine();
  if (!engine) co_return node_closed();
  // The run dials the peer by id: what this node's endpoint knows of it, else its record on the
  // relays.
  DocTicket ticket{{DocCapability::Kind::kRead, ns}, {endpoint::AddressCard{peer, {}}}};
  // The material is a namespace id and no secret, so nothing is wiped afterwards, unlike on the
  // ticket paths.
  co_return subscribe_and_sync(engine, ticket);
}

// Never imports: a namespace the engine does not hold gives nullopt, and only a failed lookup
// gives an error.
Task<Result<std::optional<CoreDoc>>> CoreDocsClient::open(NamespaceId ns) const {
  auto engine = open_engine();
  if (!engine) co_return node_closed();
  auto present = engine->holds(ns);
  if (!present) co_return fail(present.error());
  if (!*present) co_return std::optional<CoreDoc>();
  co_return std::optional<CoreDoc>(CoreDoc(engine, ns));
}

Task<Result<CoreDoc>> CoreDocsClient::open_or_import_read(NamespaceId ns) const {
  auto engine = open_engine();
  if (!engine) co_return node_closed();
  // Goes straight to the import without asking whether the namespace is already held; open is the
  // call that does ask.
  const DocCapability capability{DocCapability::Kind::kRead, ns};
  auto imported = engine->import(capability);
  if (!imported) co_return fail(imported.error());
  co_return CoreDoc(engine, *imported);
}

Task<Result<CoreDoc>> CoreDocsClient::open_or_import_write(Bytes namespace_secret) const {
  auto engine = open_engine();
  if (!engine) co_return node_closed();
  // Guards the copy below, which writes into a 32-byte array and would run past its end with a
  // longer input. 31 and 33 bytes are both refused, and the rejected buffer is wiped as well.
  if (namespace_secret.size() != 32) {
    crypto::wipe(namespace_secret);
    co_return fail(Error::invalid_argument("namespace secret must be 32 bytes"));
  }
  DocCapability capability{DocCapability::Kind::kWrite, {}};
  std::copy(namespace_secret.begin(), namespace_secret.end(), capability.material.begin());
  // From here the secret is needed only in the capability, so this buffer is cleared before the
  // import. The capability's copy follows right after it, ahead of the error check, so a failed
  // import clears it too.
  crypto::wipe(namespace_secret);
  auto ns = engine->import(capability);
  crypto::wipe(capability.material);
  if (!ns) co_return fail(ns.error());
  co_return CoreDoc(engine, *ns);
}

}  // namespace vorel::docs_service
