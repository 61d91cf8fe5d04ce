// The stream of one sync run seen as frames and reconciliation messages, with every wait on the
// peer bounded by the idle time-out, and the exchange of messages that drives a reconciliation
// session to its end.
// One task at a time.
#pragma once

#include <chrono>
#include <memory>

#include "core/src/lib/connection/connection.h"
#include "core/src/lib/docs_service/engine_state.h"
#include "platform/docs/reconcile.h"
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
  runtime::Task<void> finish();

 private:
  connection::CoreStreamPair pair_;
  std::chrono::milliseconds idle_timeout_;
};

// Exchanges messages until the session is finished, beginning with `first_message` (the
// initiator's) or with the peer's. The peer's messages are taken under the store's lock, one at
// a time. Errors: the channel's and the session's (a cap reached, a malformed message).
runtime::Task<Result<docs::ReconcileStats>> reconcile(SyncChannel& channel, LockedStore& store,
                                                      docs::ReconcileSession& session,
                                                      std::optional<docs::Bytes> first_message);

}  // namespace vorel::docs_service
