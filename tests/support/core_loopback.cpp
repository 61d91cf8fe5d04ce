/*
 * Creates core endpoints for synchronous test code by running the asynchronous factory on the
 * runtime and carrying its outcome back through a shared record. The finished client is moved out
 * of that record, or its stored failure text goes into an exception. Joining two endpoints stays a
 * coroutine and reports through gtest, so callers must look at which sides of the pair were
 * filled.
 */
#include "tests/support/core_loopback.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "tests/support/run_task.h"

namespace vorel::testing {
namespace {

using runtime::Task;

// What creating a client gave. Shared with the task, which may outlive a wait that timed out.
struct Created {
  std::optional<router::CoreEndpoint> client;
  // Stands until the task overwrites it, so a wait that runs out still has a reason to report.
  std::string failure = "it did not finish in time";
};

Task<void> create(endpoint::CoreEndpointConfig config, std::shared_ptr<Created> created) {
  auto client = co_await router::CoreEndpoint::create_with_config(std::move(config));
  if (client) {
    created->client.emplace(std::move(*client));
  } else {
    created->failure = client.error().display();
  }
}

}  // namespace

endpoint::CoreEndpointConfig loopback_config(std::vector<std::vector<uint8_t>> alpns) {
  endpoint::CoreEndpointConfig config;
  config.alpns = std::move(alpns);
  return config;
}

router::CoreEndpoint loopback_client(endpoint::CoreEndpointConfig config) {
  // Port 0 asks the system for a free port, so several endpoints can coexist.
  config.bind_addr = "127.0.0.1:0";
  auto created = std::make_shared<Created>();
  run_task(create(std::move(config), created));
  if (!created->client) {
    throw std::runtime_error("binding a loopback core endpoint failed: " + created->failure);
  }
  return std::move(*created->client);
}

Task<void> connect_pair(const router::CoreEndpoint& client, const router::CoreEndpoint& server,
                        CoreConnectionPair& pair, std::vector<uint8_t> alpn) {
  auto dialled = co_await client.connect_node_addr(server.endpoint_addr(), std::move(alpn));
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
  // Reached only when both steps succeeded, so a filled `in` implies a filled `out`.
  pair.in = *accepted;
}

}  // namespace vorel::testing
