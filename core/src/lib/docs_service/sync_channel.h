// The stream of one sync run seen as frames and reconciliation messages, with every wait on the
// peer bounded by the idle time-out.
// One task at a time.
#pragma once

#include <chrono>
#include <memory>

#include "core/src/lib/connection/connection.h"
#include "platform/docs/reconcile_message.h"
#include "platform/docs/sync_frames.h"
#include "platform/runtime/task.h"

namespace vorel::docs_service {

class SyncChannel {
 public:
  SyncChannel(connection::CoreStreamPair pair, std::chrono::milliseconds idle_timeout)
      : pair_(std::move(pair)), idle_timeout_(idle_timeout) {}

  runtime::Task<Status> send(const docs::SyncFrame& frame);
  runtime::Task<Status> send_message(const docs::Bytes& message);
  // Errors: the peer silent past the idle time-out, a frame that breaks the format, the stream's.
  runtime::Task<Result<docs::SyncFrame>> receive();
  // Errors: as `receive`, a message over the cap, an Abort from the peer.
  runtime::Task<Result<docs::Bytes>> receive_message();
  // Tells the peer why the run ends here (best effort) and closes both halves.
  runtime::Task<void> abort(uint8_t code, const std::string& reason);
  // Ends this side of a finished run and waits (bounded) for the peer to end its side.
  runtime::Task<void> finish();

 private:
  // One encoded frame, within the idle time-out.
  runtime::Task<Status> write(docs::Bytes frame);

  connection::CoreStreamPair pair_;
  std::chrono::milliseconds idle_timeout_;
};

}  // namespace vorel::docs_service
