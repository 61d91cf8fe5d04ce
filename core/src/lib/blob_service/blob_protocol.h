// Serves a node's blob store to other nodes: each request arrives on a bidirectional stream of
// its own and is answered from the store with verified ranges.
//
// Per connection at most kMaxConcurrentRequests requests are served at once; further streams
// wait in the transport, unaccepted. A request must arrive whole within kMaxRequestSize bytes
// and the request time-out, and every write of the answer must make progress within it, so a
// peer that stalls holds one slot for a bounded time. A refused request resets its stream and
// leaves the connection's other requests alone.
// Thread safety: any thread.
#pragma once

#include <chrono>
#include <memory>

#include "core/src/lib/router/protocol_router.h"
#include "platform/blobs/store.h"

namespace vorel::blob_service {

inline constexpr size_t kMaxConcurrentRequests = 32;
// The stream error code of a refused request.
inline constexpr uint64_t kBadRequestCode = 1;

class BlobProtocol final : public router::ProtocolHandler {
 public:
  explicit BlobProtocol(std::shared_ptr<blobs::BlobStore> store,
                        std::chrono::milliseconds idle_timeout = std::chrono::seconds(30))
      : store_(std::move(store)), idle_timeout_(idle_timeout) {}

  runtime::Task<void> accept(connection::RpcConnection connection) override;

 private:
  std::shared_ptr<blobs::BlobStore> store_;
  std::chrono::milliseconds idle_timeout_;
};

}  // namespace vorel::blob_service
