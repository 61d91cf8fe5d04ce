// CoreConnection over loopback: pooled streams are reused, and a unary call answered by the
// server-side frame helpers.
#include "core/src/lib/connection/connection.h"

#include <gtest/gtest.h>

#include "core/src/framing/frame.h"
#include "core/src/lib/connection/connection_pool.h"
#include "core/src/lib/exchange/frame_io.h"
#include "core/src/lib/node/net_client.h"
#include "platform/runtime/spawn.h"
#include "tests/support/run_task.h"

namespace vorel {
namespace {

using runtime::Task;

#define CO_ASSERT(condition)                \
  if (!(condition)) {                       \
    ADD_FAILURE() << "failed: " #condition; \
    co_return;                              \
  }

const std::vector<uint8_t> kAlpn = {'t', '/', '1'};

node::CoreNetClient make_client() {
  node::CoreNetClient* out = nullptr;
  testing::run_task([](node::CoreNetClient*& out) -> Task<void> {
    endpoint::CoreEndpointConfig config;
    config.alpns = {kAlpn};
    config.bind_addr = "127.0.0.1:0";
    auto client = co_await node::CoreNetClient::create_with_config(config);
    EXPECT_TRUE(client) << client.error().display();
    if (client) out = new node::CoreNetClient(std::move(*client));
  }(out));
  node::CoreNetClient client = std::move(*out);
  delete out;
  return client;
}

// Filled through out-parameters: g++ 12 mishandles returned pairs of handles in coroutines.
struct Pair {
  std::optional<connection::CoreConnection> out, in;
};

Task<void> connect(const node::CoreNetClient& client, const node::CoreNetClient& server,
                   Pair& pair) {
  auto dialled = co_await client.connect_node_addr(server.endpoint_addr(), kAlpn);
  EXPECT_TRUE(dialled) << dialled.error().display();
  auto accepted = co_await server.accept();
  EXPECT_TRUE(accepted);
  if (dialled) pair.out = *dialled;
  if (accepted) pair.in = *accepted;
}

std::vector<uint8_t> frame(std::string_view payload, uint8_t flags) {
  std::vector<uint8_t> bytes(payload.begin(), payload.end());
  return *framing::encode_frame(bytes, flags);
}

TEST(CoreConnection, ReturnedLeaseIsReusedAndCopiesShareThePool) {
  node::CoreNetClient server = make_client(), client = make_client();
  testing::run_task([&]() -> Task<void> {
    Pair pair;
    co_await connect(client, server, pair);
    CO_ASSERT(pair.out && pair.in);
    connection::CoreConnection copy = *pair.out;
    const void* first_send = nullptr;
    {
      auto lease = co_await pair.out->acquire_stream(std::nullopt);
      CO_ASSERT(lease.has_value());
      first_send = lease->stream().send.get();
    }
    auto again = co_await copy.acquire_stream(std::nullopt);
    CO_ASSERT(again.has_value());
    EXPECT_EQ(again->stream().send.get(), first_send);
  }());
}

TEST(CoreConnection, UnaryCallAnsweredByReadRequestAndWriteResponse) {
  node::CoreNetClient server = make_client(), client = make_client();
  testing::run_task([&]() -> Task<void> {
    Pair pair;
    co_await connect(client, server, pair);
    CO_ASSERT(pair.out && pair.in);
    auto answer = [](connection::CoreConnection in) -> Task<void> {
      auto streams = co_await in.accept_bi();
      CO_ASSERT(streams.has_value());
      auto request = co_await exchange::read_request(streams->recv);
      CO_ASSERT(request.has_value());
      EXPECT_EQ(request->header.flags, framing::FLAG_HEADER);
      std::string echoed(request->request.payload.begin(), request->request.payload.end());
      auto written = co_await exchange::write_response(streams->send, frame(echoed, 0),
                                                       frame("ok", framing::FLAG_TRAILER));
      EXPECT_TRUE(written);
    };
    auto call = [](connection::CoreConnection out, exchange::UnaryReply& reply) -> Task<void> {
      auto result = co_await exchange::unary_call(out, frame("/svc/M", framing::FLAG_HEADER),
                                                  frame("ping", framing::FLAG_END_STREAM));
      CO_ASSERT(result.has_value());
      reply = std::move(*result);
    };
    runtime::spawn(answer(*pair.in));
    exchange::UnaryReply reply;
    co_await call(*pair.out, reply);
    EXPECT_EQ(reply.data_payload, std::vector<uint8_t>({'p', 'i', 'n', 'g'}));
    EXPECT_EQ(reply.trailer_payload, std::vector<uint8_t>({'o', 'k'}));
    EXPECT_EQ(reply.trailer_flags, framing::FLAG_TRAILER);
  }());
}

}  // namespace
}  // namespace vorel
