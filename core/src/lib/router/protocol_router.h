// Routes a node's incoming connections to protocol handlers by their negotiated ALPN.
//
// Protocols are registered before the router starts (one `add` per protocol); the endpoint is
// built to accept exactly the registered ALPNs. Each incoming connection is handled in a task
// of its own, so a handler that waits (a full accept queue) holds up only its connections.
// Shutting down stops accepting, closes the endpoint and drops every handler.
// Thread safety: any thread; `add` only before `start`.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/src/lib/connection/connection.h"
#include "core/src/lib/router/net_client.h"
#include "platform/runtime/task.h"

namespace vorel::router {

class ProtocolHandler {
 public:
  virtual ~ProtocolHandler() = default;
  // Takes over one connection that negotiated this handler's ALPN. Cancellation: terminal.
  virtual runtime::Task<void> accept(connection::RpcConnection connection) = 0;
};

class ProtocolRouter {
 public:
  ProtocolRouter();
  ~ProtocolRouter();
  ProtocolRouter(const ProtocolRouter&) = delete;

  void add(std::vector<uint8_t> alpn, std::shared_ptr<ProtocolHandler> handler);
  // The registered ALPNs, in registration order.
  std::vector<std::vector<uint8_t>> alpns() const;

  // Starts accepting on `endpoint`.
  void start(CoreEndpoint endpoint);
  // Stops accepting, closes the endpoint and drops the handlers; waits for the accept loop to
  // end. Returns false when the router was shut down before (nothing to do).
  runtime::Task<bool> shutdown();
  bool is_shut_down() const;

  struct State;  // shared with the router's tasks

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vorel::router
