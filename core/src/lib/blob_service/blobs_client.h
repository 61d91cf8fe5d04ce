// The operations a blobs client offers over a node's blob store and downloader: adding bytes,
// files and collections, reading, tags, status and observation, tickets, and downloads from
// other nodes reported through a FetchAccumulator. Hashes, formats, provider ids and states are
// the platform's types; their text forms belong to the callers (the bindings parse and write
// them). A ticket is text, as the user hands it over.
//
// Every failure is a Result error whose message is the ticket decoder's, the store's or the
// downloader's. Once the node is closed every operation fails with kClosed "node is closed".
// Copies share the node, store and downloader. Thread safety: any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/src/lib/blob_service/downloader.h"
#include "core/src/lib/router/service_host.h"
#include "platform/base/error.h"
#include "platform/blobs/collection.h"
#include "platform/blobs/hash_format.h"
#include "platform/blobs/store.h"
#include "platform/net/identity.h"
#include "platform/runtime/task.h"

namespace vorel::blob_service {

struct CoreTagInfo {
  std::string name;  // decoded as UTF-8, invalid sequences replaced by U+FFFD
  blobs::Hash hash{};
  blobs::BlobFormat format = blobs::BlobFormat::kRaw;

  static CoreTagInfo from_upstream(const blobs::Tag& tag);
  bool operator==(const CoreTagInfo&) const = default;
};

struct CoreBlobStatus {
  blobs::BlobState state = blobs::BlobState::kNotFound;
  uint64_t size = 0;  // 0 when not found
};

struct CoreObserveResult {
  bool is_complete = false;
  uint64_t size = 0;  // 0 when unknown
};

struct CoreLocalInfo {
  bool is_complete = false;
  uint64_t local_bytes = 0;
};

struct CoreCollectionEntry {
  std::string name;
  blobs::Hash hash{};
  uint64_t size = 0;  // as far as the store knows it, else 0
};

using NamedBytes = std::pair<std::string, std::vector<uint8_t>>;

// The bytes a transfer has done and has in all (0 while unknown), as it goes. Written by the
// transfer's thread, read from any.
struct TransferProgress {
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> total{0};
};

class CoreBlobsClient {
 public:
  // Over the store and downloader that `host`, the node, serves.
  CoreBlobsClient(std::shared_ptr<const router::ServiceHost> host,
                  std::shared_ptr<blobs::BlobStore> store, Downloader downloader)
      : host_(std::move(host)), store_(std::move(store)), downloader_(std::move(downloader)) {}

  // Ok while the node is open, else kClosed "node is closed": the check every operation makes
  // first, for callers that must report it before anything else.
  Status check_open() const;

  runtime::Task<Result<blobs::Hash>> add_bytes(std::vector<uint8_t> data) const;
  // Copies the file into the store (never references it in place), counting its bytes into
  // `progress` (when given) as they are stored.
  runtime::Task<Result<blobs::Hash>> add_path(std::string path,
                                              std::shared_ptr<TransferProgress> progress) const;
  runtime::Task<Result<blobs::Hash>> add_path_with_named_tag(std::string path,
                                                             std::string tag_name) const;
  runtime::Task<Result<std::vector<uint8_t>>> read_to_bytes(blobs::Hash hash) const;
  // Writes a complete stored blob to the file `path` (see blobs/export.h: the file holds all of
  // it or keeps what it held). Errors: a blob not complete here, the file system's.
  runtime::Task<Status> export_blob(blobs::Hash hash, std::string path) const;
  // Downloads what a blob ticket names into the store (resuming what an earlier call left),
  // then writes it out: a raw blob to the file `path` (or, when `path` is a folder, to a file
  // in it named by the blob's hash), a collection as files under the folder
  // `path` (see blobs::export_collection). Errors: the download's, the writing's.
  // A blob's hash in place of the ticket names a raw blob held here whole, written out as it is.
  runtime::Task<Status> download_to_path(std::string ticket_or_hash, std::string path) const;
  // What a blob ticket (or a hash: a raw blob) names, read from the text alone. Errors: the
  // ticket's.
  static Result<blobs::HashAndFormat> ticket_content(std::string_view ticket_or_hash);
  // How much of `what` the store holds: (bytes held, bytes in all as far as known). A
  // collection counts its entries once its list is held.
  std::pair<uint64_t, uint64_t> held_of(const blobs::HashAndFormat& what) const;

  Result<std::string> create_ticket(const blobs::Hash& hash) const;
  Result<std::string> create_collection_ticket(const blobs::Hash& hash) const;

  runtime::Task<Result<blobs::Hash>> add_bytes_as_collection(std::string name,
                                                             std::vector<uint8_t> data) const;
  runtime::Task<Result<blobs::Hash>> add_collection(std::vector<NamedBytes> entries) const;
  // A collection of files, (name, path) each, imported from disk one piece at a time.
  runtime::Task<Result<blobs::Hash>> add_files_as_collection(
      std::vector<std::pair<std::string, std::string>> files) const;
  runtime::Task<Result<std::vector<CoreCollectionEntry>>> list_collection(blobs::Hash hash) const;

  runtime::Task<Result<std::vector<uint8_t>>> download_blob(std::string ticket) const;
  runtime::Task<Result<std::vector<uint8_t>>> download_hash(blobs::Hash hash,
                                                            net::EndpointId provider,
                                                            blobs::BlobFormat format) const;
  runtime::Task<Result<std::vector<NamedBytes>>> download_collection_hash(
      blobs::Hash hash, net::EndpointId provider) const;

  runtime::Task<Status> tag_set(std::string name, blobs::Hash hash, blobs::BlobFormat format) const;
  runtime::Task<Result<std::optional<CoreTagInfo>>> tag_get(std::string name) const;
  runtime::Task<Result<uint64_t>> tag_delete(std::string name) const;
  runtime::Task<Result<uint64_t>> tag_delete_prefix(std::string prefix) const;
  runtime::Task<Result<std::vector<CoreTagInfo>>> tag_list() const;
  runtime::Task<Result<std::vector<CoreTagInfo>>> tag_list_prefix(std::string prefix) const;
  runtime::Task<Result<std::vector<CoreTagInfo>>> tag_list_hash_seq() const;

  runtime::Task<Result<CoreBlobStatus>> blob_status(blobs::Hash hash) const;
  runtime::Task<Result<bool>> blob_has(blobs::Hash hash) const;
  runtime::Task<Result<CoreObserveResult>> blob_observe_snapshot(blobs::Hash hash) const;
  // Waits until the blob is complete. Errors: "unexpected end of stream" when the store goes
  // away (the node closes) first. Cancellation: total.
  runtime::Task<Status> blob_observe_complete(blobs::Hash hash) const;
  runtime::Task<Result<CoreLocalInfo>> blob_local_info(blobs::Hash hash) const;

 private:
  Result<std::shared_ptr<blobs::BlobStore>> open_store() const;
  Result<std::string> ticket_for(const blobs::Hash& hash, blobs::BlobFormat format) const;
  // Adds the entries and their collection and tags it `tag`, or "vorel-collection/" and the
  // first 16 characters of its hash's hex text.
  runtime::Task<Result<blobs::Hash>> add_collection_tagged(std::vector<NamedBytes> entries,
                                                           std::optional<std::string> tag) const;
  // Downloads what a blob ticket names (from the provider it names) and returns what it is.
  runtime::Task<Result<blobs::HashAndFormat>> fetch_ticket(std::string ticket) const;
  runtime::Task<Result<blobs::Hash>> finish_collection(std::shared_ptr<blobs::BlobStore> store,
                                                       std::vector<blobs::CollectionEntry> named,
                                                       std::optional<std::string> tag) const;

  std::shared_ptr<const router::ServiceHost> host_;
  std::shared_ptr<blobs::BlobStore> store_;
  Downloader downloader_;
};

}  // namespace vorel::blob_service
