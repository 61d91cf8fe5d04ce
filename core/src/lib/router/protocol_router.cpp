/*
 * Looks up a handler for each accepted connection by ALPN and runs it in a task of its own. The
 * accept loop and the router share one State, whose mutex guards the handler table, the map of
 * running tasks and the shutdown flag. Handlers are added first, the endpoint is built from the
 * resulting ALPN list, and only then does the loop start. Shutdown empties the State, closes the
 * endpoint and waits for the loop to finish.
 */
#include "core/src/lib/router/protocol_router.h"

#include <algorithm>
#include <map>

#include "platform/base/log.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/spawn.h"

namespace vorel::router {

struct ProtocolRouter::State : std::enable_shared_from_this<ProtocolRouter::State> {
  std::mutex mutex;
  std::vector<std::pair<std::vector<uint8_t>, std::shared_ptr<ProtocolHandler>>> handlers;
  std::optional<CoreEndpoint> endpoint;
  runtime::AbortHandle accept_loop;
  std::optional<runtime::OneShotReceiver<bool>> accept_loop_ended;
  // The running connection handlers, aborted at shutdown so that none outlives the router
  // (a queue handler waiting for room would otherwise keep its queue open).
  std::map<uint64_t, runtime::AbortHandle> serving;
  // Only counts up, so a late completion cannot erase the entry of another connection.
  uint64_t next_serving_id = 0;
  bool shut_down = false;

  void serve_in_task(std::shared_ptr<ProtocolHandler> handler,
                     connection::RpcConnection connection);

  // The first registration wins when an ALPN was added twice. The returned pointer shares
  // ownership, so the handler survives the table being emptied by shutdown; after that the result
  // is null.
  std::shared_ptr<ProtocolHandler> handler_for(const std::vector<uint8_t>& alpn) {
    std::lock_guard lock(mutex);
    for (auto& [registered, handler] : handlers) {
      if (registered == alpn) return handler;
    }
    return nullptr;
  }
};

namespace {

runtime::Task<void> serve(std::shared_ptr<ProtocolHandler> handler,
                          connection::RpcConnection connection) {
  co_await handler->accept(std::move(connection));
}

}  // namespace

void ProtocolRouter::State::serve_in_task(std::shared_ptr<ProtocolHandler> handler,
                                          connection::RpcConnection connection) {
  uint64_t id;
  {
    std::lock_guard lock(mutex);
    if (shut_down) return;
    id = next_serving_id++;
    // The entry goes in before the task exists, because the task may finish before its handle can
    // be stored, and its callback must then find an entry to erase.
    serving.emplace(id, runtime::AbortHandle());
  }
  std::weak_ptr<State> weak = shared_from_this();
  auto handle = runtime::spawn(serve(std::move(handler), std::move(connection)), [weak, id](bool) {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mutex);
      self->serving.erase(id);
    }
  });
  std::lock_guard lock(mutex);
  // If task 7 has already finished, entry 7 is gone and the handle is discarded; inserting it here
  // would leave an entry that nothing erases.
  if (auto entry = serving.find(id); entry != serving.end()) entry->second = handle;
}

namespace {

runtime::Task<void> accept_loop(std::shared_ptr<ProtocolRouter::State> state, CoreEndpoint endpoint,
                                runtime::OneShotSender<bool> ended) {
  for (;;) {
    auto connection = co_await endpoint.accept();
    if (!connection) break;  // the endpoint closed
    auto handler = state->handler_for(connection->connection().alpn());
    // The endpoint accepts only registered ALPNs; a connection without a handler is dropped.
    if (handler) state->serve_in_task(std::move(handler), std::move(*connection));
  }
  ended.send(true);
}

}  // namespace

ProtocolRouter::ProtocolRouter() : state_(std::make_shared<State>()) {}

// Ends the accept loop alone; aborting the connection tasks and closing the endpoint are the work
// of shutdown().
ProtocolRouter::~ProtocolRouter() { state_->accept_loop.abort(); }

void ProtocolRouter::add(std::vector<uint8_t> alpn, std::shared_ptr<ProtocolHandler> handler) {
  std::lock_guard lock(state_->mutex);
  state_->handlers.emplace_back(std::move(alpn), std::move(handler));
}

std::vector<std::vector<uint8_t>> ProtocolRouter::alpns() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::vector<uint8_t>> result;
  for (auto& entry : state_->handlers) result.push_back(entry.first);
  return result;
}

void ProtocolRouter::start(CoreEndpoint endpoint) {
  auto [ended_sender, ended_receiver] = runtime::oneshot<bool>();
  std::lock_guard lock(state_->mutex);
  // Copied, since the loop needs a handle of its own while shutdown() takes this one to close it.
  state_->endpoint = endpoint;
  state_->accept_loop_ended.emplace(std::move(ended_receiver));
  state_->accept_loop =
      runtime::spawn(accept_loop(state_, std::move(endpoint), std::move(ended_sender)));
}

runtime::Task<bool> ProtocolRouter::shutdown() {
  auto state = state_;
  std::optional<CoreEndpoint> endpoint;
  std::optional<runtime::OneShotReceiver<bool>> loop_ended;
  std::vector<std::pair<std::vector<uint8_t>, std::shared_ptr<ProtocolHandler>>> handlers;
  {
    std::lock_guard lock(state->mutex);
    // A second caller gets false at once, even while the first is still waiting for the endpoint
    // to close.
    if (state->shut_down) co_return false;
    state->shut_down = true;
    // Moved out under the lock and used after it is released: the accept loop needs the same mutex
    // in handler_for, so holding it across the waits below could block the loop.
    endpoint = std::move(state->endpoint);
    loop_ended = std::move(state->accept_loop_ended);
    handlers = std::move(state->handlers);
    state->handlers.clear();
    for (auto& [id, task] : state->serving) task.abort();
  }
  // Closing the endpoint ends the accept loop; handlers holding queue senders go with us.
  if (endpoint) co_await endpoint->close();
  // Waiting before the close would hang, as the loop leaves only when accept fails. A router that
  // was never started skips both waits.
  if (loop_ended) co_await loop_ended->recv();
  handlers.clear();
  co_return true;
}

bool ProtocolRouter::is_shut_down() const {
  std::lock_guard lock(state_->mutex);
  return state_->shut_down;
}

}  // namespace vorel::router
