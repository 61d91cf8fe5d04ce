/*
 * Carries out a node's blob operations: importing bytes and files, building and reading
 * collections, downloading, exporting and handling tags. Asynchronous operations obtain the store
 * through open_store, which fails once the host is closed, and keep their own share of it while
 * they run. Imports and exports run on a blocking thread through the helpers at the top. Downloads
 * go through run_download, which leaves the content in the store, and the caller then reads or
 * exports it from there. A collection is a hash sequence whose first element is a names blob;
 * finish_collection builds it and load_collection reads it back.
 */
#include "core/src/lib/blob_service/blobs_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "core/src/lib/blob_service/blob_ticket_text.h"
#include "core/src/lib/blob_service/download_report.h"
#include "core/src/lib/blob_service/downloader.h"
#include "platform/blobs/collection.h"
#include "platform/blobs/export.h"
#include "platform/blobs/hash_seq.h"
#include "platform/blobs/hash_text.h"
#include "platform/blobs/store.h"
#include "platform/blobs/utf8.h"
#include "platform/runtime/blocking.h"
#include "platform/runtime/doorbell.h"
#include "platform/runtime/race.h"

namespace vorel::blob_service {

using blobs::BlobFormat;
using blobs::BlobState;
using blobs::BlobStore;
using blobs::Hash;
using blobs::HashAndFormat;
using runtime::Task;

namespace {

// What a bare hash names: a raw blob this node holds whole. nullopt when `text` is no hash.
std::optional<Result<HashAndFormat>> held_by_hash(const BlobStore& store, std::string_view text) {
  // There are three outcomes: nullopt lets the caller try the text as a ticket, while a hash that
  // is not held whole gives an engaged optional with an error in it, which ends the attempt.
  auto hash = blobs::parse_hash(text);
  if (!hash) return std::nullopt;
  if (store.status(*hash).state != BlobState::kComplete) {
    return fail(Error::invalid_argument("blob " + blobs::hash_to_hex(*hash) +
                                        " is not complete here; downloading it needs a ticket"));
  }
  // A bare hash carries no format, so the hash of a collection given this way is exported as the
  // sequence blob's own bytes, not as its entries.
  return HashAndFormat{*hash, BlobFormat::kRaw};
}

using StorePtr = std::shared_ptr<BlobStore>;

// Takes the whole result, so a listing call can be passed straight in and its error comes out
// unchanged.
Result<std::vector<CoreTagInfo>> tag_infos(const Result<std::vector<blobs::Tag>>& tags) {
  if (!tags) return fail(tags.error());
  std::vector<CoreTagInfo> infos;
  infos.reserve(tags->size());
  for (const auto& tag : *tags) infos.push_back(CoreTagInfo::from_upstream(tag));
  return infos;
}

// Reads a file a piece at a time, so an import never holds it whole.
class FileSource {
 public:
  // The returned object owns the descriptor, which is closed when the last shared pointer to it
  // goes. O_CLOEXEC keeps it from leaking into programs that the process executes.
  static Result<std::shared_ptr<FileSource>> open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::io("opening " + path + ": " + std::strerror(errno)));
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<FileSource>(new FileSource(fd, path));
  }
  ~FileSource() { ::close(fd_); }

  // May return fewer bytes than `out` holds. For a non-empty `out`, 0 means the end of the file. A
  // read interrupted by a signal before it moved any data is repeated, not reported.
  Result<size_t> read(std::span<uint8_t> out) {
    for (;;) {
      const ssize_t n = ::read(fd_, out.data(), out.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return fail(Error::io("reading " + path_ + ": " + std::strerror(errno)));
    }
  }

 private:
  FileSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// The store's blocking work runs on a thread of its own. These are plain functions, not
// coroutines: g++ 12 destroys a lambda made inside a co_await expression twice.
Task<Result<blobs::ImportResult>> import_file(StorePtr store, std::string path,
                                              std::shared_ptr<TransferProgress> progress = nullptr) {
  // The lambda runs on another thread and can outlive this call, so it owns its path and shares of
  // the store and the progress object.
  return runtime::run_blocking<Result<blobs::ImportResult>>(
      [store, path = std::move(path), progress]() -> Result<blobs::ImportResult> {
        auto source = FileSource::open(path);
        if (!source) return fail(source.error());
        if (progress) {
          // The size only serves the progress display. If it cannot be read, total keeps its
          // earlier value and the import goes on.
          std::error_code unknown;
          const auto size = std::filesystem::file_size(path, unknown);
          if (!unknown) progress->total = size;
        }
        return store->import(
            [&](std::span<uint8_t> out) {
              // The store pulls the file through this callback. A piece is counted once it has
              // been read, so a failed read leaves `done` as it was.
              auto n = (*source)->read(out);
              if (n && progress) progress->done += *n;
              return n;
            },
            BlobFormat::kRaw);
      });
}

Task<Result<blobs::ImportResult>> import_bytes(
    StorePtr store, std::vector<uint8_t> data, BlobFormat format,
    blobs::Tagging tagging = blobs::Tagging::kAutomatic) {
  // Copies of the closure share this one buffer instead of duplicating the data, and it lives
  // until the last of them is gone.
  auto shared = std::make_shared<std::vector<uint8_t>>(std::move(data));
  return runtime::run_blocking<Result<blobs::ImportResult>>(
      [store, shared, format, tagging]() { return store->import_bytes(*shared, format, tagging); });
}

// The result is the whole blob in one vector, so memory use grows with the blob's size.
Task<Result<std::vector<uint8_t>>> read_blob(StorePtr store, Hash hash) {
  return runtime::run_blocking<Result<std::vector<uint8_t>>>(
      [store, hash]() { return store->read_all(hash); });
}

// Not a coroutine: g++ 12 destroys a temporary twice when it is made inside a co_await.
Task<Status> write_out(StorePtr store, Hash hash, std::string path) {
  return runtime::run_blocking<Status>([store, hash, path]() -> Status {
    auto written = blobs::export_blob(*store, hash, path);
    // Only success or failure is passed on; the value that the export returns is dropped.
    if (!written) return fail(written.error());
    return {};
  });
}

// A collection's entries, named by the blob its first element names.
Result<std::vector<blobs::CollectionEntry>> load_collection(const BlobStore& store,
                                                            const Hash& hash) {
  auto content = store.read_all(hash);
  if (!content) return fail(content.error());
  auto sequence = blobs::parse_hash_seq(*content);
  if (!sequence) return fail(sequence.error());
  // This check must come before front(), which is undefined on an empty vector. A collection of
  // two files has three hashes here: the names blob, then one for each file.
  if (sequence->empty()) return fail(Error::invalid_argument("collection has no names blob"));
  auto names = store.read_all(sequence->front());
  if (!names) return fail(names.error());
  return blobs::parse_collection(*sequence, *names);
}

Task<Status> write_collection_out(StorePtr store, Hash hash, std::string path) {
  return runtime::run_blocking<Status>([store, hash, path]() -> Status {
    // The sequence and the names are read inside the blocking call too, so the calling task does
    // none of this store work itself.
    auto entries = load_collection(*store, hash);
    if (!entries) return fail(entries.error());
    auto written = blobs::export_collection(*store, *entries, path);
    if (!written) return fail(written.error());
    return {};
  });
}

// What a download of `what` yields: a raw blob's bytes, or a hash sequence's entries (every
// element after the names blob) one after the other.
Result<std::vector<uint8_t>> content_of(const BlobStore& store, const HashAndFormat& what) {
  if (what.format == BlobFormat::kRaw) return store.read_all(what.hash);
  auto content = store.read_all(what.hash);
  if (!content) return fail(content.error());
  auto sequence = blobs::parse_hash_seq(*content);
  if (!sequence) return fail(sequence.error());
  std::vector<uint8_t> joined;
  // Starts at 1 to skip the names blob. With a names blob of 40 bytes and entries of 10 and 5, the
  // result is 15 bytes, with nothing to mark where one entry ends. A sequence with no entries
  // gives an empty vector.
  for (size_t i = 1; i < sequence->size(); ++i) {
    auto entry = store.read_all((*sequence)[i]);
    if (!entry) return fail(entry.error());
    joined.insert(joined.end(), entry->begin(), entry->end());
  }
  return joined;
}

// Downloads from the providers and judges the report; failures name the hash by its text.
Task<Status> run_download(Downloader downloader, HashAndFormat what,
                          std::vector<net::EndpointId> providers) {
  // The parameters are taken by value because a coroutine keeps them in its frame; references to a
  // caller's temporaries could dangle after the first suspension.
  const std::string hash_text = blobs::hash_to_hex(what.hash);
  // An empty provider list is refused before the downloader is involved, so the caller learns that
  // the request itself was incomplete.
  if (providers.empty()) {
    co_return fail(Error::invalid_argument("no providers supplied for download of " + hash_text));
  }
  auto report = co_await downloader.download(what, std::move(providers));
  FetchAccumulator accumulator;
  accumulator.add(report);
  co_return accumulator.outcome(hash_text);
}

// Gives the wait a bool result so that it can be raced against closed(). Holding the bell by
// shared pointer keeps it alive while this coroutine is suspended.
Task<bool> rung(std::shared_ptr<runtime::Doorbell> bell) {
  co_await bell->wait();
  co_return true;
}

// The endpoint handle is a by-value parameter, so it stays in the frame for as long as the wait
// lasts.
Task<bool> closed(router::CoreEndpoint endpoint) {
  co_await endpoint.closed();
  co_return true;
}

}  // namespace

// Tag names are bytes and need not be valid UTF-8, so the conversion to text can lose information.
// Such a name, passed back to tag_get as text, may not find the same tag.
CoreTagInfo CoreTagInfo::from_upstream(const blobs::Tag& tag) {
  return {blobs::to_utf8_lossy({reinterpret_cast<const char*>(tag.name.data()), tag.name.size()}),
          tag.value.hash, tag.value.format};
}

Task<Result<Hash>> CoreBlobsClient::add_bytes(std::vector<uint8_t> data) const {
  auto opened = open_store();
  if (!opened) co_return fail(opened.error());
  // This local share keeps the store alive across the suspension below, whatever happens to the
  // client object meanwhile.
  const StorePtr store = std::move(*opened);
  auto imported = co_await import_bytes(store, std::move(data), BlobFormat::kRaw);
  if (!imported) co_return fail(imported.error());
  co_return imported->hash;
}

Task<Result<Hash>> CoreBlobsClient::add_path(std::string path,
                                             std::shared_ptr<TransferProgress> progress) const {
  auto opened = open_store();
  if (!opened) co_return fail(opened.error());
  const StorePtr store = std::move(*opened);
  // `progress` may be null; import_file tests it before each use.
  auto imported = co_await import_file(store, std::move(path), std::move(progress));
  if (!imported) co_return fail(imported.error());
  co_return imported->hash;
}

Task<Result<Hash>> CoreBlobsClient::add_path_with_named_tag(std::string path,
                                                            std::string tag_name) const {
  auto opened = open_store();
  if (!opened) co_return fail(opened.error());
  const StorePtr store = std::move(*opened);
  auto imported = co_await import_file(store, std::move(path));
  if (!imported) co_return fail(imported.error());
  // The tag needs the hash, which is known only after the import. If setting it fails, the caller
  // gets an error although the blob has already been imported.
  auto tagged = store->set_tag(blobs::tag_name(tag_name), {imported->hash, BlobFormat::kRaw});
  if (!tagged) co_return fail(tagged.error());
  co_return imported->hash;
}

Task<Result<std::vector<uint8_t>>> CoreBlobsClient::read_to_bytes(Hash hash) const {
  auto opened = open_store();
  if (!opened) co_return fail(opened.error());
  const StorePtr store = std::move(*opened);
  co_return co_await read_blob(store, hash);
}

Task<Status> CoreBlobsClient::export_blob(Hash hash, std::string path) const {
  auto opened = open_store();
  if (!opened) co_return fail(opened.error());
  co_return co_await write_out(std::move(*opened), hash, std::move(path));
}

Task<Status> CoreBlobsClient::download_to_path(std::string ticket_or_hash,
                                               std::string path) const {
  auto opened = open_store();
  if (!opened) co_return fail(opened.error());
  const StorePtr store = std::move(*opened);
  // This placeholder is never read, as both branches below assign `what` before it is checked.
  Result<HashAndFormat> what = HashAndFormat{};
  // Text that parses as a hash never starts a download: the blob is either held whole or refused.
  // Other text is read as a ticket and fetched first.
  if (auto held = held_by_hash(*store, ticket_or_hash)) {
    what = std::move(*held);
  } else {
    what = co_await fetch_ticket(std::move(ticket_or_hash));
  }
  if (!what) co_return fail(what.error());
  if (what->format == BlobFormat::kRaw) {
    // Into a folder that exists, as a file named by the blob's hash.
    std::error_code ignored;
    // An error here counts as "not a folder", so a path that does not exist yet becomes the file
    // itself. If `out` is an existing folder, the blob lands in it under its hex hash; otherwise
    // the file is named `out`.
    if (std::filesystem::is_directory(path, ignored)) {
      path = (std::filesystem::path(path) / blobs::hash_to_hex(what->hash)).string();
    }
    co_return co_await write_out(store, what->hash, std::move(path));
  }
  // A collection is written to `path` as given, without the folder rule used for a raw blob.
  co_return co_await write_collection_out(store, what->hash, std::move(path));
}

// Works from the text alone, without asking the store or the network. Unlike held_by_hash it
// accepts a hash that this node does not hold; a bare hash again counts as raw.
Result<HashAndFormat> CoreBlobsClient::ticket_content(std::string_view ticket_or_hash) {
  if (auto hash = blobs::parse_hash(ticket_or_hash)) return HashAndFormat{*hash, BlobFormat::kRaw};
  auto info = read_blob_ticket(ticket_or_hash);
  if (!info) return fail(info.error());
  return info->what;
}

// Returns the bytes held here, then the total size. An unknown size counts as 0, so the total can
// be too low or zero while sizes are still missing, and a caller must not divide by it unchecked.
std::pair<uint64_t, uint64_t> CoreBlobsClient::held_of(const HashAndFormat& what) const {
  auto one = [&](const Hash& hash) {
    return std::pair<uint64_t, uint64_t>{store_->local_bytes(hash),
                                         store_->status(hash).size.value_or(0)};
  };
  if (what.format == BlobFormat::kRaw) return one(what.hash);
  // The children are known only once the sequence itself is complete. Until then, and when it
  // cannot be read or parsed, the answer is {0, 0}, not an error.
  if (store_->status(what.hash).state != BlobState::kComplete) return {0, 0};
  auto content = store_->read_all(what.hash);
  if (!content) return {0, 0};
  auto children = blobs::parse_hash_seq(*content);
  if (!children) return {0, 0};
  std::pair<uint64_t, uint64_t> sum{0, 0};
  // The names blob is counted as a child, but the sequence's own bytes are not. With 40 of 40
  // bytes of names and 60 of 100 of one entry, the sum is {100, 140}. A hash listed twice is
  // counted twice.
  for (const Hash& child : *children) {
    auto [done, total] = one(child);
    sum.first += done;
    sum.second += total;
  }
  return sum;
}

Task<Result<HashAndFormat>> CoreBlobsClient::fetch_ticket(std::string ticket) const {
  auto info = read_blob_ticket(ticket);
  if (!info) co_return fail(info.error());
  net::Endpoint endpoint = host_->net_client().endpoint();  // a handle sharing the endpoint
  // The downloader receives only the provider's id, so the addresses and relay from the ticket
  // have to be known to the endpoint before the download starts.
  endpoint.add_node_addr(info->provider, info->addresses, info->relay_url);
  std::vector<net::EndpointId> providers{info->provider};
  auto done = co_await run_download(downloader_, info->what, std::move(providers));
  if (!done) co_return fail(done.error());
  // The caller has only the ticket text, so it learns the hash and format to read from this value.
  co_return info->what;
}

Status CoreBlobsClient::check_open() const {
  if (host_->is_closed()) return fail(Error::closed("node is closed"));
  return {};
}

// Every operation starts here: a closed node serves nothing.
Result<std::shared_ptr<BlobStore>> CoreBlobsClient::open_store() const {
  // This is checked once, at the start. An operation that is already past this point is not
  // stopped by it when the node closes later.
  if (auto open = check_open(); !open) return fail(open.error());
  return store_;
}

Result<std::string> CoreBlobsClient::ticket_for(const Hash& hash, BlobFormat format) const {
  // The store is not consulted, so a ticket says nothing about whether the blob is held here. It
  // carries the node's address as it is at the time of the call.
  if (auto open = check_open(); !open) return fail(open.error());
  return make_blob_ticket(host_->node_addr(), {hash, format});
}

Result<std::string> CoreBlobsClient::create_ticket(const Hash& hash) const {
  return ticket_for(hash, BlobFormat::kRaw);
}

Result<std::string> CoreBlobsClient::create_collection_ticket(const Hash& hash) const {
  return ticket_for(hash, BlobFormat::kHashSeq);
}

Task<Result<Hash>> CoreBlobsClient::add_bytes_as_collection(std::string name,
                                                            std::vector<uint8_t> data) const {
  std::vector<NamedBytes> entries;
  // The name is copied, not moved, because the tag text below still needs it.
  entries.emplace_back(name, std::move(data));
  // The name "report.txt" gives the tag "vorel-python/report.txt". Adding other data under the
  // same name sets that same tag again.
  std::optional<std::string> tag = "vorel-python/" + name;
  auto made = co_await add_collection_tagged(std::move(entries), std::move(tag));
  co_return made;
}

Task<Result<Hash>> CoreBlobsClient::add_collection(std::vector<NamedBytes> entries) const {
  // Left empty, so finish_collection derives the tag from the collection's hash.
  std::optional<std::string> tag;
  auto made = co_await add_collection_tagged(std::move(entries), std::move(tag));
  co_return made;
}

Task<Result<Hash>> CoreBlobsClient::add_collection_tagged(
    std::vector<NamedBytes> entries, std::optional<std::string> tag) const {
  auto opened = open_store();
  if (!opened) co_return fail(opened.error());
  const StorePtr store = std::move(*opened);
  std::vector<blobs::CollectionEntry> named;
  std::vector<blobs::TempTag> held;  // until the collection's tag protects the entries
  for (auto& [name, data] : entries) {
    // Entries are imported one after another. The first failure ends the call without a collection
    // and releases the temporary tags gathered so far.
    auto imported = co_await import_bytes(store, std::move(data), BlobFormat::kRaw);
    if (!imported) co_return fail(imported.error());
    named.push_back({name, imported->hash});
    held.push_back(std::move(imported->temp_tag));
  }
  // Awaiting here keeps `held` in this frame until the collection's tag is set. Returning earlier
  // would release the entries' temporary tags too soon.
  co_return co_await finish_collection(store, std::move(named), std::move(tag));
}

Task<Result<Hash>> CoreBlobsClient::add_files_as_collection(
    std::vector<std::pair<std::string, std::string>> files) const {
  auto opened = open_store();
  if (!opened) co_return fail(opened.error());
  const StorePtr store = std::move(*opened);
  std::vector<blobs::CollectionEntry> named;
  std::vector<blobs::TempTag> held;  // until the collection's tag protects the entries
  for (auto& [name, path] : files) {
    // Each pair is an entry name and a file path. The collection records the given name, whatever
    // the file is called.
    auto imported = co_await import_file(store, std::move(path));
    if (!imported) co_return fail(imported.error());
    named.push_back({name, imported->hash});
    held.push_back(std::move(imported->temp_tag));
  }
  co_return co_await finish_collection(store, std::move(named), std::nullopt);
}

// The collection of `named` (whose blobs are stored), tagged `tag` or by its hash.
Task<Result<Hash>> CoreBlobsClient::finish_collection(StorePtr store,
                                                      std::vector<blobs::CollectionEntry> named,
                                                      std::optional<std::string> tag) const {
  auto built = blobs::build_collection(named);
  if (!built) co_return fail(built.error());
  // The collection's own blobs are kept by its tag, set below.
  auto names = co_await import_bytes(store, std::move(built->names), BlobFormat::kRaw,
                                     blobs::Tagging::kTemporaryOnly);
  if (!names) co_return fail(names.error());
  // The result also carries this blob's temporary tag, so it has to stay in scope until set_tag
  // below has run; the same goes for `names`.
  auto sequence = co_await import_bytes(store, std::move(built->hash_seq), BlobFormat::kHashSeq,
                                        blobs::Tagging::kTemporaryOnly);
  if (!sequence) co_return fail(sequence.error());
  // The default tag uses the first 16 hex digits of the hash: one that begins 0123456789abcdef
  // gives "vorel-collection/0123456789abcdef". Equal collections have equal hashes, so adding one
  // again reuses its tag.
  const std::string tag_text =
      tag ? *tag : "vorel-collection/" + blobs::hash_to_hex(sequence->hash).substr(0, 16);
  // The tag has to say kHashSeq: it stands for the sequence together with the blobs it lists, not
  // for a single raw blob.
  auto tagged = store->set_tag(blobs::tag_name(tag_text), {sequence->hash, BlobFormat::kHashSeq});
  if (!tagged) co_return fail(tagged.error());
  co_return sequence->hash;
}

Task<Result<std::vector<CoreCollectionEntry>>> CoreBlobsClient::list_collection(Hash hash) const {
  auto opened = open_store();
  if (!opened) co_return fail(opened.error());
  const StorePtr store = std::move(*opened);
  auto entries = load_collection(*store, hash);
  if (!entries) co_return fail(entries.error());
  std::vector<CoreCollectionEntry> listed;
  for (const auto& entry : *entries) {
    // An entry can be listed without being held here. Size 0 therefore means either an empty blob
    // or a size not yet known.
    listed.push_back({entry.name, entry.hash, store->status(entry.hash).size.value_or(0)});
  }
  co_return listed;
}

Task<Result<std::vector<uint8_t>>> CoreBlobsClient::download_blob(std::string ticket) const {
  auto opened = open_store();
  if (!opened) co_return fail(opened.error());
  const StorePtr store = std::move(*opened);
  auto what = co_await fetch_ticket(std::move(ticket));
  if (!what) co_return fail(what.error());
  // The bytes come from the store after the fetch. For a collection ticket they are the entries
  // joined together without names; download_collection_hash keeps names and entries apart.
  co_return content_of(*store, *what);
}

Task<Result<std::vector<uint8_t>>> CoreBlobsClient::download_hash(Hash hash,
                                                                  net::EndpointId provider,
                                                                  BlobFormat format) const {
  auto opened = open_store();
  if (!opened) co_return fail(opened.error());
  const StorePtr store = std::move(*opened);
  const HashAndFormat what{hash, format};
  std::vector<net::EndpointId> providers{provider};
  // Unlike fetch_ticket, this registers no address for the provider, so the endpoint must already
  // be able to reach it by its id.
  auto done = co_await run_download(downloader_, what, std::move(providers));
  if (!done) co_return fail(done.error());
  co_return content_of(*store, what);
}

Task<Result<std::vector<NamedBytes>>> CoreBlobsClient::download_collection_hash(
    Hash hash, net::EndpointId provider) const {
  auto opened = open_store();
  if (!opened) co_return fail(opened.error());
  const StorePtr store = std::move(*opened);
  std::vector<net::EndpointId> providers{provider};
  auto done = co_await run_download(downloader_, {hash, BlobFormat::kHashSeq}, std::move(providers));
  if (!done) co_return fail(done.error());
  auto entries = load_collection(*store, hash);
  if (!entries) co_return fail(entries.error());
  std::vector<NamedBytes> contents;
  // Entries keep the collection's order, and equal names stay separate items. The contents are all
  // in memory at once, and one unreadable entry fails the whole call.
  for (const auto& entry : *entries) {
    auto bytes = store->read_all(entry.hash);
    if (!bytes) co_return fail(bytes.error());
    contents.emplace_back(entry.name, std::move(*bytes));
  }
  co_return contents;
}

Task<Status> CoreBlobsClient::tag_set(std::string name, Hash hash, BlobFormat format) const {
  auto opened = open_store();
  if (!opened) co_return fail(opened.error());
  const StorePtr store = std::move(*opened);
  // Whether the blob is present is not checked here; the store alone decides if the tag is
  // accepted.
  co_return store->set_tag(blobs::tag_name(name), {hash, format});
}

Task<Result<std::optional<CoreTagInfo>>> CoreBlobsClient::tag_get(std::string name) const {
  auto opened = open_store();
  if (!opened) co_return fail(opened.error());
  const StorePtr store = std::move(*opened);
  const blobs::TagName key = blobs::tag_name(name);
  auto value = store->get_tag(key);
  if (!value) co_return fail(value.error());
  // A missing tag is a success with an empty optional. Only a failed lookup is an error, so
  // callers have to test both layers.
  if (!*value) co_return std::optional<CoreTagInfo>();
  co_return std::optional(CoreTagInfo::from_upstream({key, **value}));
}

Task<Result<uint64_t>> CoreBlobsClient::tag_delete(std::string name) const {
  auto opened = open_store();
  if (!opened) co_return fail(opened.error());
  const StorePtr store = std::move(*opened);
  auto deleted = store->delete_tag(blobs::tag_name(name));
  if (!deleted) co_return fail(deleted.error());
  // Deleting a tag that does not exist succeeds with 0, which makes the result a count like that
  // of tag_delete_prefix.
  co_return *deleted ? 1 : 0;
}

Task<Result<uint64_t>> CoreBlobsClient::tag_delete_prefix(std::string prefix) const {
  auto opened = open_store();
  if (!opened) co_return fail(opened.error());
  const StorePtr store = std::move(*opened);
  co_return store->delete_tags(blobs::tag_name(prefix));
}

Task<Result<std::vector<CoreTagInfo>>> CoreBlobsClient::tag_list() const {
  auto opened = open_store();
  if (!opened) co_return fail(opened.error());
  const StorePtr store = std::move(*opened);
  co_return tag_infos(store->list_tags({}));
}

Task<Result<std::vector<CoreTagInfo>>> CoreBlobsClient::tag_list_prefix(std::string prefix) const {
  auto opened = open_store();
  if (!opened) co_return fail(opened.error());
  const StorePtr store = std::move(*opened);
  co_return tag_infos(store->list_tags(blobs::tag_name(prefix)));
}

Task<Result<std::vector<CoreTagInfo>>> CoreBlobsClient::tag_list_hash_seq() const {
  auto opened = open_store();
  if (!opened) co_return fail(opened.error());
  const StorePtr store = std::move(*opened);
  co_return tag_infos(store->list_hash_seqs());
}

Task<Result<CoreBlobStatus>> CoreBlobsClient::blob_status(Hash hash) const {
  auto opened = open_store();
  if (!opened) co_return fail(opened.error());
  const StorePtr store = std::move(*opened);
  const blobs::BlobStatus status = store->status(hash);
  // For a blob that was not found the size is set to 0. In the other states 0 may also stand for
  // an unknown size, so the size has to be read together with the state.
  if (status.state == BlobState::kNotFound) co_return CoreBlobStatus{BlobState::kNotFound, 0};
  co_return CoreBlobStatus{status.state, status.size.value_or(0)};
}

Task<Result<bool>> CoreBlobsClient::blob_has(Hash hash) const {
  auto opened = open_store();
  if (!opened) co_return fail(opened.error());
  const StorePtr store = std::move(*opened);
  // A partly downloaded blob counts as not held.
  co_return store->status(hash).state == BlobState::kComplete;
}

Task<Result<CoreObserveResult>> CoreBlobsClient::blob_observe_snapshot(Hash hash) const {
  auto opened = open_store();
  if (!opened) co_return fail(opened.error());
  const StorePtr store = std::move(*opened);
  const blobs::BlobStatus status = store->status(hash);
  // A single reading without waiting; a partial blob gives false with its size, or 0 while that is
  // unknown.
  co_return CoreObserveResult{status.state == BlobState::kComplete, status.size.value_or(0)};
}

Task<Status> CoreBlobsClient::blob_observe_complete(Hash hash) const {
  auto opened = open_store();
  if (!opened) co_return fail(opened.error());
  const StorePtr store = std::move(*opened);
  auto bell = std::make_shared<runtime::Doorbell>();
  // The watch has to be registered before the first status check. In the opposite order, a blob
  // completed between the check and the registration would ring no bell, and the wait might never
  // end.
  const blobs::BlobWatch watch = store->watch(hash, [bell] { bell->ring(); });
  const router::CoreEndpoint endpoint = host_->net_client();
  for (;;) {
    // A ring says only that something about the blob changed, so the state is read again after
    // each wake-up. A blob that is already complete returns here without waiting.
    if (store->status(hash).state == BlobState::kComplete) co_return Status{};
    auto woken = co_await runtime::race(rung(bell), closed(endpoint));
    // An empty first result means that closed() won the race. Without that rival, a blob that
    // never arrives would keep this call waiting after the endpoint has closed.
    if (!woken.first) co_return fail(Error::io("unexpected end of stream"));
  }
}

Task<Result<CoreLocalInfo>> CoreBlobsClient::blob_local_info(Hash hash) const {
  auto opened = open_store();
  if (!opened) co_return fail(opened.error());
  const StorePtr store = std::move(*opened);
  // The two values come from separate store calls, so a running download can advance between them.
  co_return CoreLocalInfo{store->status(hash).state == BlobState::kComplete,
                          store->local_bytes(hash)};
}

}  // namespace vorel::blob_service
