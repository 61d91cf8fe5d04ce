// QUIC endpoints on loopback for tests: each binds 127.0.0.1 at a port the system picks, with a
// fresh identity and whatever else the test asks for.
// Thread safety: any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/net/connection.h"
#include "platform/net/endpoint.h"
#include "platform/net/hooks.h"
#include "platform/net/transport_config.h"
#include "platform/runtime/task.h"

namespace vorel::testing {

// The ALPN loopback endpoints accept unless told otherwise.
inline const std::vector<uint8_t> kLoopbackAlpn = {'t', 'e', 's', 't', '/', '1'};

// What a test may change about a loopback endpoint.
struct LoopbackOptions {
  std::vector<std::vector<uint8_t>> alpns = {kLoopbackAlpn};
  net::TransportConfig transport;
  std::vector<std::shared_ptr<net::EndpointHook>> hooks;  // walked in this order
};

// Binds an endpoint on loopback. A bind failure throws, which fails the current test with the
// transport's message.
net::Endpoint loopback_endpoint(LoopbackOptions options = {});

// Both sides of one connection. Filled through an out-parameter: g++ 12 destroys a returned
// pair of handles twice in some coroutine frames.
struct ConnectionPair {
  std::optional<net::Connection> out;  // the dialler's side
  std::optional<net::Connection> in;   // the acceptor's side
};

// Dials `server` from `client` with `alpn` (by its bound address) and accepts the connection
// there. A failure is recorded on the current test and leaves its side empty; after a failed
// dial nothing is accepted.
runtime::Task<void> connect_pair(net::Endpoint& client, net::Endpoint& server,
                                 ConnectionPair& pair,
                                 std::vector<uint8_t> alpn = kLoopbackAlpn);

}  // namespace vorel::testing
