// Fetches blobs and hash sequences from other nodes into a store.
//
// Before asking anyone it works out what the store lacks; it then asks the providers in order
// (one connection each, one request per stream) until nothing is missing, keeping whatever
// verified from a provider that failed, so the next one is asked only for the rest. A hash
// sequence is fetched first, then the missing parts of its children.
//
// There is at most one download per (hash, format): a caller asking for one that is running
// waits for it and shares its report; if that left something missing, it tries its own
// providers after.
//
// Every wait on a provider is bounded: no data for kRequestIdleTimeout fails the request.
// Thread safety: any thread; copies share the downloader.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "core/src/lib/blob_service/download_report.h"
#include "core/src/lib/router/net_client.h"
#include "platform/blobs/hash_format.h"
#include "platform/blobs/store.h"
#include "platform/net/identity.h"
#include "platform/runtime/task.h"

namespace vorel::blob_service {

inline constexpr std::chrono::seconds kRequestIdleTimeout{30};

class Downloader {
 public:
  Downloader(std::shared_ptr<blobs::BlobStore> store, router::CoreEndpoint endpoint,
             std::chrono::milliseconds idle_timeout = kRequestIdleTimeout);

  // Cancellation: total for the caller; the download itself runs on for other callers.
  runtime::Task<DownloadReport> download(blobs::HashAndFormat what,
                                         std::vector<net::EndpointId> providers) const;

  // Whether `what` (for a hash sequence: it and every child) is complete in the store.
  bool complete(const blobs::HashAndFormat& what) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vorel::blob_service
