// The reactor's per-connection loop and the loop that takes a node's framework connections.
#pragma once

#include <memory>

#include "core/src/lib/connection/connection.h"
#include "core/src/lib/node/node.h"
#include "core/src/reactor/frame_cap_policy.h"
#include "core/src/reactor/reactor.h"

namespace vorel::reactor {

inline constexpr const char* kRpcAlpn = "vorel/1";

// Serves one connection until it can accept no more streams: RPC streams go to a dispatcher,
// tunnel streams to the tunnel layer; then one connection-closed event is sent.
// Cancellation: terminal.
runtime::Task<void> connection_loop(connection::RpcConnection connection, EventSender events,
                                    std::shared_ptr<const FrameCapPolicy> policy);

// Takes connections from `node`'s accept queue until the queue closes: "vorel/1" connections
// get a connection loop; connections on other framework ALPNs are offered to `non_rpc` without
// waiting (dropped, with a debug log, when it is full or unread), so they never hold up RPC.
runtime::Task<void> accept_loop(node::CoreNode node, EventSender events,
                                runtime::Sender<NonRpcConnection> non_rpc,
                                std::shared_ptr<const FrameCapPolicy> policy);

}  // namespace vorel::reactor
