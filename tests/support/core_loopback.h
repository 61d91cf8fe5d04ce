// Core endpoints on loopback for tests, and a connection between two of them.
// Thread safety: any thread; `loopback_client` blocks the calling thread, so call it from the
// test thread, not from a coroutine.
#pragma once

#include <optional>
#include <vector>

#include "core/src/lib/connection/connection.h"
#include "core/src/lib/endpoint/endpoint_config.h"
#include "core/src/lib/router/net_client.h"
#include "platform/runtime/task.h"
#include "tests/support/loopback.h"

namespace vorel::testing {

// A configuration accepting `alpns`, every other setting at its default.
endpoint::CoreEndpointConfig loopback_config(
    std::vector<std::vector<uint8_t>> alpns = {kLoopbackAlpn});

// Builds a core endpoint from `config`, bound on 127.0.0.1 at a port the system picks (whatever
// bind address `config` names is replaced). A failure throws, which fails the current test with
// the endpoint's message.
router::CoreEndpoint loopback_client(endpoint::CoreEndpointConfig config = loopback_config());

// Both sides of one connection; filled through an out-parameter, as `ConnectionPair`.
struct CoreConnectionPair {
  std::optional<connection::RpcConnection> out;  // the dialler's side
  std::optional<connection::RpcConnection> in;   // the acceptor's side
};

// Dials `server` from `client` with `alpn` (by its endpoint address) and accepts the connection
// there. A failure is recorded on the current test and leaves its side empty; after a failed
// dial nothing is accepted.
runtime::Task<void> connect_pair(const router::CoreEndpoint& client,
                                 const router::CoreEndpoint& server, CoreConnectionPair& pair,
                                 std::vector<uint8_t> alpn = kLoopbackAlpn);

}  // namespace vorel::testing
