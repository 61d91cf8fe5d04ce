#include "core/src/lib/blob_service/blob_protocol.h"

#include <list>

#include "platform/base/log.h"
#include "platform/blobs/responder.h"
#include "platform/runtime/semaphore.h"
#include "platform/runtime/spawn.h"
#include "platform/runtime/time.h"

namespace vorel::blob_service {

using runtime::Task;

namespace {

// Bytes handed to the transport per write: large enough to keep a fast link busy, small enough
// that a slow reader holds little of our memory.
constexpr size_t kWriteChunk = 256 * 1024;

void refuse(connection::CoreStreamPair& pair, const Error& why) {
  log::debug("blob request refused: " + why.display());
  (void)pair.recv.stop(kBadRequestCode);
  (void)pair.send.reset(kBadRequestCode);
}

Task<void> serve_request(std::shared_ptr<blobs::BlobStore> store, connection::CoreStreamPair pair,
                         std::chrono::milliseconds limit,
                         [[maybe_unused]] runtime::SemaphorePermit slot) {
  auto received = co_await runtime::within(
      limit, pair.recv.read_to_end(blobs::kMaxRequestSize), "request not received in time");
  if (!received) co_return refuse(pair, received.error());
  auto request = blobs::decode_request(*received);
  if (!request) co_return refuse(pair, request.error());

  blobs::Responder responder(std::move(*request), *store);
  std::vector<uint8_t> piece;
  for (;;) {
    piece.clear();
    auto more = responder.next(piece, kWriteChunk);
    if (!more) co_return refuse(pair, more.error());
    if (!piece.empty()) {
      auto written = co_await runtime::within(limit, pair.send.write_all(piece),
                                              "response not taken in time");
      if (!written) {
        if (runtime::is_timed_out(written.error())) co_return refuse(pair, written.error());
        co_return;  // the peer went away or stopped reading
      }
    }
    if (!*more) break;
  }
  (void)co_await pair.send.finish();
}

}  // namespace

Task<void> BlobProtocol::accept(connection::RpcConnection connection) {
  auto store = store_;
  const auto limit = idle_timeout_;
  auto slots = runtime::Semaphore::create(kMaxConcurrentRequests);
  // Aborted with this task (router shutdown), so no request outlives the connection's handler.
  std::list<runtime::AbortOnDrop> requests;
  for (;;) {
    auto slot = co_await slots->acquire();
    if (!slot) break;
    auto pair = co_await connection.accept_bi();
    if (!pair) break;  // the connection closed
    std::erase_if(requests, [](const runtime::AbortOnDrop& r) { return r.handle().is_finished(); });
    requests.emplace_back(
        runtime::spawn(serve_request(store, std::move(*pair), limit, std::move(*slot))));
  }
}

}  // namespace vorel::blob_service
