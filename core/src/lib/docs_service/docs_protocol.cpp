// The runs other nodes start: one per bidirectional stream of a "mesh-docs/1" connection. A run
// is served only for a document this node holds, one at a time per (document, peer), and within
// the per-connection and node-wide bounds; everything past the Open frame is the reconciliation
// the initiator began.
#include <list>

#include "core/src/lib/docs_service/engine_state.h"
#include "core/src/lib/docs_service/sync_channel.h"
#include "platform/base/log.h"
#include "platform/docs/sync_frames.h"

namespace vorel::docs_service {

using runtime::Task;
using StatePtr = std::shared_ptr<DocsEngine::State>;

namespace {

Task<void> serve_run(StatePtr state, connection::CoreStreamPair pair, net::EndpointId peer,
                     [[maybe_unused]] runtime::SemaphorePermit connection_slot,
                     [[maybe_unused]] runtime::SemaphorePermit node_slot) {
  SyncChannel channel(std::move(pair), kSyncIdleTimeout);
  auto open = co_await channel.receive();
  if (!open) co_return;
  if (open->type != docs::SyncFrameType::kOpen || open->code != docs::kSyncVersion) {
    co_return co_await channel.abort(docs::kAbortFailed, "expected open, version 1");
  }
  const docs::NamespaceId ns = open->namespace_id;
  auto held = state->store->with([&](docs::DocStore& store) { return store.get_namespace(ns); });
  if (!held || !*held) co_return co_await channel.abort(docs::kAbortNotFound, "namespace not found");
  if (!state->claim_run(ns, peer, RunSide::kResponder)) {
    co_return co_await channel.abort(docs::kAbortBusy, "busy");
  }
  RunClaim claim{state, ns, peer, RunSide::kResponder};
  state->ensure_swarm(ns, {peer});
  docs::SyncFrame ok;
  ok.type = docs::SyncFrameType::kOpenOk;
  if (auto sent = co_await channel.send(ok); !sent) co_return;
  auto done = co_await run_reconciliation(state, channel, ns, peer, false);
  if (!done) {
    log::debug("docs: serving a sync of " + net::short_id(ns) + " to " + net::short_id(peer) +
               " failed: " + done.error().display(),
               {.peer = net::to_hex(peer)});
  }
}

class DocsProtocol final : public router::ProtocolHandler {
 public:
  explicit DocsProtocol(StatePtr state) : state_(std::move(state)) {}

  Task<void> accept(connection::RpcConnection connection) override {
    auto state = state_;
    const net::EndpointId peer = connection.connection().remote_id();
    auto slots = runtime::Semaphore::create(kMaxRunsPerConnection);
    // Aborted with this task (router shutdown), so no run outlives the connection's handler.
    std::list<runtime::AbortOnDrop> runs;
    for (;;) {
      auto slot = co_await slots->acquire();
      if (!slot) break;
      auto pair = co_await connection.accept_bi();
      if (!pair) break;  // the connection closed
      auto node_slot = state->served_runs->try_acquire();
      if (!node_slot) {
        SyncChannel refused(std::move(*pair), kSyncIdleTimeout);
        co_await refused.abort(docs::kAbortBusy, "busy");
        continue;
      }
      std::erase_if(runs, [](const runtime::AbortOnDrop& r) { return r.handle().is_finished(); });
      runs.emplace_back(runtime::spawn(
          serve_run(state, std::move(*pair), peer, std::move(*slot), std::move(*node_slot))));
    }
  }

 private:
  StatePtr state_;
};

}  // namespace

std::shared_ptr<router::ProtocolHandler> DocsEngine::protocol() {
  return std::make_shared<DocsProtocol>(state_);
}

}  // namespace vorel::docs_service
