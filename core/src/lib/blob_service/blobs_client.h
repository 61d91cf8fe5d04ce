// The operations a blobs client offers over a node's blob store and downloader: adding bytes,
// files and collections, reading, tags, status and observation, tickets, and downloads from
// other nodes reported through a FetchAccumulator. Hashes are 64 lower-case hex characters;
// format texts select a hash sequence only when exactly "hash_seq".
//
// Every failure is a Result error whose message is the parser's, the store's or the
// downloader's. Once the node is closed every operation fails with kClosed "node is closed".
// Copies share the node, store and downloader. Thread safety: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/src/lib/blob_service/downloader.h"
#include "core/src/lib/router/service_host.h"
#include "platform/base/error.h"
#include "platform/blobs/hash_format.h"
#include "platform/runtime/task.h"

namespace vorel::blobs {
struct Tag;
class BlobStore;
}  // namespace vorel::blobs

namespace vorel::blob_service {

struct CoreTagInfo {
  std::string name;    // decoded as UTF-8, invalid sequences replaced by U+FFFD
  std::string hash;    // hash text
  std::string format;  // "raw" or "hash_seq"

  static CoreTagInfo from_upstream(const blobs::Tag& tag);
  bool operator==(const CoreTagInfo&) const = default;
};

struct CoreBlobStatus {
  std::string status;  // "not_found", "partial" or "complete"
  uint64_t size = 0;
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
  std::string hash;
  uint64_t size = 0;  // as far as the store knows it, else 0
};

using NamedBytes = std::pair<std::string, std::vector<uint8_t>>;

class CoreBlobsClient {
 public:
  // Over the store and downloader that `host`, the node, serves.
  CoreBlobsClient(std::shared_ptr<const router::ServiceHost> host,
                  std::shared_ptr<blobs::BlobStore> store, Downloader downloader)
      : host_(std::move(host)), store_(std::move(store)), downloader_(std::move(downloader)) {}

  runtime::Task<Result<std::string>> add_bytes(std::vector<uint8_t> data) const;
  // Copies the file into the store (never references it in place).
  runtime::Task<Result<std::string>> add_path(std::string path) const;
  runtime::Task<Result<std::string>> add_path_with_named_tag(std::string path,
                                                             std::string tag_name) const;
  runtime::Task<Result<std::vector<uint8_t>>> read_to_bytes(std::string hash) const;

  Result<std::string> create_ticket(const std::string& hash) const;
  Result<std::string> create_collection_ticket(const std::string& hash) const;

  runtime::Task<Result<std::string>> add_bytes_as_collection(std::string name,
                                                             std::vector<uint8_t> data) const;
  runtime::Task<Result<std::string>> add_collection(std::vector<NamedBytes> entries) const;
  runtime::Task<Result<std::vector<CoreCollectionEntry>>> list_collection(std::string hash) const;

  runtime::Task<Result<std::vector<uint8_t>>> download_blob(std::string ticket) const;
  runtime::Task<Result<std::vector<uint8_t>>> download_hash(std::string hash, std::string node_id,
                                                            std::string format) const;
  runtime::Task<Result<std::vector<NamedBytes>>> download_collection_hash(
      std::string hash, std::string node_id) const;

  runtime::Task<Status> tag_set(std::string name, std::string hash, std::string format) const;
  runtime::Task<Result<std::optional<CoreTagInfo>>> tag_get(std::string name) const;
  runtime::Task<Result<uint64_t>> tag_delete(std::string name) const;
  runtime::Task<Result<uint64_t>> tag_delete_prefix(std::string prefix) const;
  runtime::Task<Result<std::vector<CoreTagInfo>>> tag_list() const;
  runtime::Task<Result<std::vector<CoreTagInfo>>> tag_list_prefix(std::string prefix) const;
  runtime::Task<Result<std::vector<CoreTagInfo>>> tag_list_hash_seq() const;

  runtime::Task<Result<CoreBlobStatus>> blob_status(std::string hash) const;
  runtime::Task<Result<bool>> blob_has(std::string hash) const;
  runtime::Task<Result<CoreObserveResult>> blob_observe_snapshot(std::string hash) const;
  // Waits until the blob is complete. Errors: "unexpected end of stream" when the store goes
  // away (the node closes) first. Cancellation: total.
  runtime::Task<Status> blob_observe_complete(std::string hash) const;
  runtime::Task<Result<CoreLocalInfo>> blob_local_info(std::string hash) const;

 private:
  Result<std::shared_ptr<blobs::BlobStore>> open_store() const;
  Result<std::string> ticket_for(const std::string& hash, blobs::BlobFormat format) const;
  // Parses the hash and the provider's id, downloads from that provider and judges the report.
  runtime::Task<Status> download_from(std::string hash, std::string node_id,
                                      blobs::BlobFormat format) const;
  // Adds the entries and their collection and tags it `tag`, or "vorel-collection/" and the
  // first 16 characters of its hash.
  runtime::Task<Result<std::string>> add_collection_tagged(std::vector<NamedBytes> entries,
                                                           std::optional<std::string> tag) const;

  std::shared_ptr<const router::ServiceHost> host_;
  std::shared_ptr<blobs::BlobStore> store_;
  Downloader downloader_;
};

}  // namespace vorel::blob_service
