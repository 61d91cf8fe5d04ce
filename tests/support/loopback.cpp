/*
 * Binds transport endpoints directly, without the runtime, and connects two of them inside a
 * coroutine. Bind errors become exceptions, while dial and accept errors become recorded test
 * failures that end the coroutine early.
 */
#include "tests/support/loopback.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace vorel::testing {

net::Endpoint loopback_endpoint(LoopbackOptions options) {
  net::EndpointOptions endpoint_options;
  endpoint_options.alpns = std::move(options.alpns);
  // The literal is well formed, so the parse result is dereferenced unchecked.
  endpoint_options.bind_addr = *net::SocketAddr::parse("127.0.0.1:0");
  endpoint_options.transport = options.transport;
  endpoint_options.hooks = std::move(options.hooks);
  auto endpoint = net::Endpoint::bind(std::move(endpoint_options));
  if (!endpoint) {
    throw std::runtime_error("binding a loopback endpoint failed: " + endpoint.error().display());
  }
  return std::move(*endpoint);
}

runtime::Task<void> connect_pair(net::Endpoint& client, net::Endpoint& server,
                                 ConnectionPair& pair, std::vector<uint8_t> alpn) {
  // The port was picked at bind time, so the dialler has to be given the address the server
  // actually got.
  std::vector<net::SocketAddr> hints{server.local_addr()};
  auto dialled = co_await client.connect(server.id(), hints, std::move(alpn));
  if (!dialled) {
    ADD_FAILURE() << "dial failed: " << dialled.error().display();
    co_return;
  }
  pair.out = *dialled;
  auto accepted = co_await server.accept();
  if (!accepted) {
    ADD_FAILURE() << "accept failed: " << accepted.error().display();
    co_return;
  }
  pair.in = *accepted;
}

}  // namespace vorel::testing
