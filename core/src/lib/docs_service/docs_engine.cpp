/*
 * Carries out the document operations by combining a locked document store, a blob store and
 * per-document live state, all held in one shared State. A write looks up its signers, imports any
 * content, then goes through the local write queue; what that inserts is broadcast to the swarm.
 * Reads and policy calls run inside `store->with`, which serialises them. The state mutex guards
 * the closed flag, the live map and the timestamp counter. It may be taken while the store is
 * held, so code holding the mutex must not call into the store.
 */
#include "core/src/lib/docs_service/docs_engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/src/lib/docs_service/engine_state.h"
#include "platform/base/log.h"
#include "platform/blobs/store.h"
#include "platform/crypto/ed25519.h"
#include "platform/crypto/random.h"
#include "platform/crypto/wipe.h"
#include "platform/net/identity.h"
#include "platform/runtime/blocking.h"

namespace vorel::docs_service {

using docs::AuthorId;
using docs::Bytes;
using docs::NamespaceId;
using docs::SignedEntry;
using runtime::Task;

namespace {

// Microseconds since the Unix epoch. The system clock can step backwards, which `next_timestamp`
// makes up for.
uint64_t now_micros() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

std::array<uint8_t, 32> fresh_secret() {
  std::array<uint8_t, 32> secret{};
  crypto::fill_random(secret);
  return secret;
}

// Written beside and renamed over, so a crash leaves the old file or the new one; private from
// its creation on.
Status write_private_file(const std::filesystem::path& path, const std::string& text) {
  const auto temporary = path.string() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::io("creating " + temporary + ": " + std::strerror(errno)));
  // A short write counts as a failure. The sync comes before the rename because otherwise a crash
  // could leave the new name pointing at data that had not reached the disk.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  if (ok) ok = ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    const std::string why = std::strerror(ok ? errno : saved);
    ::unlink(temporary.c_str());
    return fail(Error::io("writing " + path.string() + ": " + why));
  }
  return Status{};
}

std::unexpected<Error> not_held(const NamespaceId& ns) {
  return fail(Error::invalid_argument("document " + net::to_hex(ns) + " is not in this node's store"));
}

// The namespace's record, which must be here.
Result<docs::NamespaceRecord> held(docs::DocStore& store, const NamespaceId& ns) {
  // Two layers to tell apart: the outer Result fails when the store does, while an empty optional
  // inside means the document is absent and becomes the `not_held` error.
  auto record = store.get_namespace(ns);
  if (!record) return fail(record.error());
  if (!*record) return not_held(ns);
  return std::move(**record);
}

// Both secrets of a write, wiped when the object dies, on error returns too. Declaring the
// destructor suppresses the implicit move, so moving one of these would copy the secrets; that is
// why `write_keys` hands it out behind a unique_ptr.
struct WriteKeys {
  docs::NamespaceSecret namespace_secret{};
  docs::AuthorSecret author_secret{};

  ~WriteKeys() {
    crypto::wipe(namespace_secret);
    crypto::wipe(author_secret);
  }
};

// Must run with the store held, as it makes two lookups on it. The document is checked before the
// author, so when both are unusable the caller hears about the document.
Result<std::unique_ptr<WriteKeys>> write_keys(docs::DocStore& store, const NamespaceId& ns,
                                              const AuthorId& author) {
  auto record = held(store, ns);
  if (!record) return fail(record.error());
  if (!record->secret) {
    return fail(Error::invalid_argument(
        "document " + net::to_hex(ns) + " is read-only here: writing needs its namespace secret"));
  }
  auto author_secret = store.get_author(author);
  if (!author_secret) return fail(author_secret.error());
  if (!*author_secret) {
    return fail(Error::invalid_argument("author " + net::to_hex(author) +
                                        " is not in this node's store"));
  }
  auto keys = std::make_unique<WriteKeys>();
  keys->namespace_secret = *record->secret;
  keys->author_secret = **author_secret;
  return keys;
}

// The signers of a write, once the store shows that it holds both secrets: asked once per
// document and author, since secrets stay (see SignerCache). The keys are expanded outside the
// store's lock.
Result<std::shared_ptr<const docs::WriteSigners>> write_signers(DocsEngine::State& state,
                                                                const NamespaceId& ns,
                                                                const AuthorId& author) {
  // A hit skips the store altogether, so repeated writes by one author to one document don't wait
  // for its lock here.
  if (auto kept = state.signers.find(ns, author)) return kept;
  auto keys = state.store->with([&](docs::DocStore& store) { return write_keys(store, ns, author); });
  if (!keys) return fail(keys.error());
  // The `with` call has returned by now, so the costly key expansion doesn't hold up other store
  // users. `keys` wipes its secrets when this function returns.
  return state.signers.get((*keys)->namespace_secret, (*keys)->author_secret, ns, author);
}

// The closure owns a share of the store and of the bytes, so both outlive a caller that stops
// waiting while the blocking work is still running.
Task<Result<blobs::ImportResult>> import_content(std::shared_ptr<blobs::BlobStore> blobs,
                                                 std::shared_ptr<Bytes> value) {
  return runtime::run_blocking<Result<blobs::ImportResult>>([blobs, value]() {
    return blobs->import_bytes(*value, blobs::BlobFormat::kRaw, blobs::Tagging::kTemporaryOnly);
  });
}

// A free coroutine taking everything by value: its frame holds the state and the arguments, so a
// suspended write depends neither on the DocsEngine object nor on the caller's buffers.
Task<Result<docs::Hash>> run_set_bytes(std::shared_ptr<DocsEngine::State> state, NamespaceId ns,
                                       AuthorId author, Bytes key, Bytes value) {
  if (value.empty()) co_return fail(Error::invalid_argument("empty value: use delete"));
  // A key of exactly kMaxKeySize bytes is still accepted.
  if (key.size() > docs::kMaxKeySize) {
    co_return fail(Error::invalid_argument("key over " + std::to_string(docs::kMaxKeySize) +
                                           " bytes"));
  }
  // Refused before the content is stored, so a write that cannot happen leaves nothing behind.
  auto signers = write_signers(*state, ns, author);
  if (!signers) co_return fail(signers.error());
  // Shared rather than copied, since both the blocking import and the later signing step read the
  // same bytes.
  auto shared_value = std::make_shared<Bytes>(std::move(value));
  auto imported = co_await import_content(state->blobs, shared_value);
  if (!imported) co_return fail(imported.error());
  // The temporary tag keeps the content until the entry naming it is stored: the write holds
  // it, also when this caller stops waiting.
  auto content = std::make_shared<blobs::ImportResult>(std::move(*imported));
  // Signing is deferred into the closure because the timestamp is part of what is signed and is
  // only known when the queue processes the write. The closure also carries the import result,
  // which ties the temporary tag to the life of the write.
  LocalWrite write{ns, author, std::move(key),
                   [signer = *signers, shared_value, content](std::span<const uint8_t> key,
                                                              uint64_t timestamp) {
                     return docs::make_value(*signer, key, *shared_value, timestamp);
                   }};
  auto stored = co_await state->local_writes.write(state, std::move(write));
  if (!stored) co_return fail(stored.error());
  // Sent to the swarm once the store is let go and subscribers have the event.
  if (stored->outcome.status == docs::InsertStatus::kInserted) state->broadcast(stored->entry);
  // Reached also when the store did not insert the entry: the caller still gets the content hash,
  // and only the broadcast is skipped.
  co_return stored->entry.entry.content_hash;
}

}  // namespace

// Strictly increasing within this State, even if the clock stalls or steps back. With a last
// timestamp of 1000, a clock at 1000 or 900 gives 1001, and a clock at 1500 gives 1500.
uint64_t DocsEngine::State::next_timestamp() {
  std::lock_guard lock(mutex);
  last_timestamp = std::max(now_micros(), last_timestamp + 1);
  return last_timestamp;
}

// Puts the write after the entry already held under the same author and key, which may carry a
// time ahead of this node's clock. If the counter gives 1001 and the held entry has 5000, the
// result is 5001. The shared counter stays at 1001, so other keys are not pushed forward. The
// caller has the store, so the entry can't change between this lookup and the write made in the
// same store call.
Result<uint64_t> DocsEngine::State::write_timestamp(docs::DocStore& store, const NamespaceId& ns,
                                                    const AuthorId& author,
                                                    std::span<const uint8_t> key) {
  auto held_entry = store.get_exact(ns, author, key);
  if (!held_entry) return fail(held_entry.error());
  uint64_t timestamp = next_timestamp();
  if (*held_entry) timestamp = std::max(timestamp, (*held_entry)->entry.timestamp + 1);
  return timestamp;
}

Result<std::shared_ptr<DocsEngine>> DocsEngine::spawn(DocsEngineConfig config,
                                                      const docs::AuthorSecret& node_author) {
  // Done first because `config.store` is moved away below. If writing the author file then fails,
  // no engine is returned but the author stays in the store.
  if (auto put = config.store->put_author(node_author); !put) return fail(put.error());
  const AuthorId author = crypto::ed25519_public_from_secret(node_author);
  if (config.default_author_file) {
    auto written = write_private_file(*config.default_author_file, net::to_hex(author));
    if (!written) return fail(written.error());
  }
  auto state = std::make_shared<State>(std::make_shared<LockedStore>(std::move(config.store)),
                                       std::move(config.blobs), std::move(config.downloader),
                                       std::move(config.gossip), std::move(config.endpoint));
  // Set before the engine is handed out and not changed by the other methods here, which lets
  // `default_author` read it without the mutex.
  state->default_author = author;
  return std::shared_ptr<DocsEngine>(new DocsEngine(std::move(state)));
}

// The first caller takes the whole live map under the mutex and does the rest without it; later
// callers return at once, even if the first is still at work. `live` is declared outside the
// locked block so that its documents are destroyed after the mutex is released.
void DocsEngine::close() {
  std::map<NamespaceId, LiveDoc> live;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
    live.swap(state_->live);
  }
  for (auto& [ns, doc] : live) {
    for (auto& stream : doc.subscribers) stream->close();
  }
  // Dropping the documents aborts their runs and downloads and leaves their swarms.
  state_->store->close();
}

bool DocsEngine::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

// The document's id is the public key of a fresh secret, so holding the secret is what allows
// writing. WriteKeys serves here only to wipe that secret on either return; its author half stays
// unused.
Result<NamespaceId> DocsEngine::create() {
  WriteKeys keys;
  keys.namespace_secret = fresh_secret();
  const NamespaceId ns = crypto::ed25519_public_from_secret(keys.namespace_secret);
  auto put = state_->store->with(
      [&](docs::DocStore& store) { return store.put_namespace(ns, keys.namespace_secret); });
  if (!put) return fail(put.error());
  return ns;
}

Result<AuthorId> DocsEngine::create_author() {
  WriteKeys keys;
  keys.author_secret = fresh_secret();
  auto put =
      state_->store->with([&](docs::DocStore& store) { return store.put_author(keys.author_secret); });
  if (!put) return fail(put.error());
  return crypto::ed25519_public_from_secret(keys.author_secret);
}

AuthorId DocsEngine::default_author() const { return state_->default_author; }

// Only a write capability's material is a secret. A read capability passes nullopt, which records
// the document by its id alone.
Result<NamespaceId> DocsEngine::import(const DocCapability& capability) {
  const NamespaceId ns = capability.namespace_id();
  std::optional<docs::NamespaceSecret> secret;
  if (capability.kind == DocCapability::Kind::kWrite) secret = capability.material;
  auto put = state_->store->with([&](docs::DocStore& store) { return store.put_namespace(ns, secret); });
  if (!put) return fail(put.error());
  return ns;
}

Result<bool> DocsEngine::holds(const NamespaceId& ns) {
  auto record = state_->store->with([&](docs::DocStore& store) { return store.get_namespace(ns); });
  if (!record) return fail(record.error());
  return record->has_value();
}

Task<Result<docs::Hash>> DocsEngine::set_bytes(NamespaceId ns, AuthorId author, Bytes key,
                                               Bytes value) {
  return run_set_bytes(state_, ns, author, std::move(key), std::move(value));
}

namespace {

// Unlike a value write there is no content to import, and an empty prefix is let through: each of
// the author's keys starts with it, so it addresses all of that author's entries in the document.
Task<Result<uint64_t>> run_del(std::shared_ptr<DocsEngine::State> state, NamespaceId ns,
                               AuthorId author, Bytes prefix) {
  auto signers = write_signers(*state, ns, author);
  if (!signers) co_return fail(signers.error());
  LocalWrite write{ns, author, std::move(prefix),
                   [signer = *signers](std::span<const uint8_t> prefix, uint64_t timestamp) {
                     return docs::make_tombstone(*signer, prefix, timestamp);
                   }};
  auto stored = co_await state->local_writes.write(state, std::move(write));
  if (!stored) co_return fail(stored.error());
  if (stored->outcome.status == docs::InsertStatus::kInserted) state->broadcast(stored->entry);
  co_return static_cast<uint64_t>(stored->outcome.values_removed);
}

}  // namespace

Task<Result<uint64_t>> DocsEngine::del(NamespaceId ns, AuthorId author, Bytes prefix) {
  return run_del(state_, ns, author, std::move(prefix));
}

Result<std::optional<SignedEntry>> DocsEngine::get_exact(const NamespaceId& ns,
                                                         const AuthorId& author,
                                                         std::span<const uint8_t> key) {
  return state_->store->with(
      [&](docs::DocStore& store) { return store.get_exact(ns, author, key); });
}

// The last enumerator leaves the switch by `break` so that the function ends in a return. A new
// Query value without its own case would also end up as a latest-per-key query.
Result<std::vector<SignedEntry>> DocsEngine::query(const NamespaceId& ns, Query query,
                                                   std::span<const uint8_t> key, size_t limit) {
  return state_->store->with([&](docs::DocStore& store) {
    switch (query) {
      case Query::kKeyExact:
        return store.query_key(ns, key, limit);
      case Query::kKeyPrefix:
        return store.query_prefix(ns, key, limit);
      case Query::kLatestPrefix:
        break;
    }
    return store.query_latest(ns, key, limit);
  });
}

// The blob store pointer is copied into the closure, so the read can finish even if the engine is
// gone by then.
Task<Result<Bytes>> DocsEngine::read_content(docs::Hash hash) {
  auto blobs = state_->blobs;
  return runtime::run_blocking<Result<Bytes>>([blobs, hash]() { return blobs->read_all(hash); });
}

Result<std::string> DocsEngine::share(const NamespaceId& ns, DocCapability::Kind kind,
                                      bool with_addresses) {
  auto record = state_->store->with([&](docs::DocStore& store) { return held(store, ns); });
  if (!record) return fail(record.error());
  // The material starts as the namespace id, which is all a read ticket needs; for write access it
  // is replaced by the secret below.
  DocCapability capability{kind, ns};
  if (kind == DocCapability::Kind::kWrite) {
    if (!record->secret) {
      return fail(Error::invalid_argument("cannot share write access: document " +
                                          net::to_hex(ns) + " is read-only here"));
    }
    capability.material = *record->secret;
  }
  // Without addresses the ticket names this node by id alone, leaving the redeemer to find a route
  // to it.
  endpoint::CoreNodeAddr self{state_->endpoint.endpoint_id(), std::nullopt, {}};
  if (with_addresses) self = state_->endpoint.endpoint_addr();
  auto ticket = encode_doc_ticket(capability, {self});
  // Wiped before the ticket is checked, so this copy of the secret is cleared whether or not
  // encoding succeeded.
  crypto::wipe(capability.material);
  // A ticket names this node as the peer to sync with, so the node takes its place in the
  // document's swarm, with no peers of its own to join through.
  if (ticket) state_->ensure_swarm(ns, {});
  return ticket;
}

Result<std::shared_ptr<EventStream>> DocsEngine::subscribe(const NamespaceId& ns) {
  auto present = holds(ns);
  if (!present) return fail(present.error());
  if (!*present) return not_held(ns);
  auto stream = std::make_shared<EventStream>();
  // The closed check and the insertion share one lock. Either `close` finds this stream in the
  // live map and ends it, or this call sees the flag and fails; with a gap between them a stream
  // could be added after the sweep and leave its reader waiting.
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return fail(Error::closed("node is closed"));
  state_->live[ns].subscribers.push_back(stream);
  return stream;
}

Status DocsEngine::start_sync(const NamespaceId& ns, const std::vector<net::EndpointId>& peers) {
  auto present = holds(ns);
  if (!present) return fail(present.error());
  if (!*present) return not_held(ns);
  // The swarm comes first: if joining fails, no run is started. With an empty peer list this joins
  // the swarm and starts no runs.
  if (auto joined = state_->join_swarm(ns, peers); !joined) return joined;
  for (const auto& peer : peers) state_->start_run(ns, peer);
  return Status{};
}

Status DocsEngine::leave(const NamespaceId& ns) {
  // Declared outside the locked block so that what is swapped into it is torn down only after the
  // mutex is released. A document with no live state is already left, and the call succeeds.
  LiveDoc left;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->live.find(ns);
    if (it == state_->live.end()) return Status{};
    // Subscribers stay: local writes still reach them.
    left.swarm.swap(it->second.swarm);
    left.tasks.swap(it->second.tasks);
    std::swap(left.downloads, it->second.downloads);
    it->second.tasks_after_sweep = 0;
    it->second.neighbors.clear();
  }
  return Status{};  // `left` aborts the runs and downloads and leaves the swarm
}

// The presence check and the update share one store call, so nothing can change the document's
// record between them. A document not held here gives the `not_held` error instead of a stored
// policy.
Status DocsEngine::set_download_policy(const NamespaceId& ns, const docs::DownloadPolicy& policy) {
  return state_->store->with([&](docs::DocStore& store) -> Status {
    auto record = held(store, ns);
    if (!record) return fail(record.error());
    return store.set_download_policy(ns, policy);
  });
}

Result<docs::DownloadPolicy> DocsEngine::download_policy(const NamespaceId& ns) {
  return state_->store->with([&](docs::DocStore& store) -> Result<docs::DownloadPolicy> {
    auto record = held(store, ns);
    if (!record) return fail(record.error());
    return store.download_policy(ns);
  });
}

Result<std::vector<docs::Hash>> DocsEngine::content_hashes() {
  return state_->store->with([](docs::DocStore& store) { return store.content_hashes(); });
}

// Positional initialisation: the order must match the fields of CoreDocEntry. Taking an Entry
// rather than a SignedEntry leaves the signatures out of what clients see.
CoreDocEntry to_core_entry(const docs::Entry& entry) {
  return {entry.author, entry.key, entry.content_hash, entry.content_length, entry.timestamp};
}

}  // namespace vorel::docs_service
