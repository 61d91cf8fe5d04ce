// RpcConnection over loopback: pooled streams are reused, and a unary call answered by the
// server-side frame helpers.
#include "core/src/lib/connection/connection.h"

#include <gtest/gtest.h>

#include "core/src/framing/frame.h"
#include "core/src/lib/connection/connection_pool.h"
#include "core/src/lib/exchange/frame_io.h"
#include "platform/runtime/spawn.h"
#include "tests/support/co_assert.h"
#include "tests/support/core_loopback.h"
#include "tests/support/run_task.h"

namespace vorel {
namespace {

using runtime::Task;
using testing::connect_pair;
using testing::CoreConnectionPair;
using testing::loopback_client;

// The encoded result is dereferenced unchecked, so pass only payloads and flags that encode_frame
// accepts.
std::vector<uint8_t> frame(std::string_view payload, uint8_t flags) {
  std::vector<uint8_t> bytes(payload.begin(), payload.end());
  return *framing::encode_frame(bytes, flags);
}

TEST(RpcConnection, ReturnedLeaseIsReusedAndCopiesShareThePool) {
  router::CoreEndpoint server = loopback_client(), client = loopback_client();
  testing::run_task([&]() -> Task<void> {
    CoreConnectionPair pair;
    co_await connect_pair(client, server, pair);
    CO_ASSERT(pair.out && pair.in);
    // Copied before any stream is acquired, so the second acquire can find the first one's stream
    // only if both connection objects use one pool.
    connection::RpcConnection copy = *pair.out;
    // Kept only as an address to compare; it is never dereferenced, since the lease it came from
    // is gone by then.
    const void* first_send = nullptr;
    {
      // The inner scope destroys this lease before the next acquire. Held longer, its stream would
      // still be in use and could not be handed out again.
      auto lease = co_await pair.out->acquire_stream(std::nullopt);
      CO_ASSERT(lease.has_value());
      first_send = lease->stream().send.get();
    }
    auto again = co_await copy.acquire_stream(std::nullopt);
    CO_ASSERT(again.has_value());
    EXPECT_EQ(again->stream().send.get(), first_send);
  }());
}

TEST(RpcConnection, UnaryCallAnsweredByReadRequestAndWriteResponse) {
  router::CoreEndpoint server = loopback_client(), client = loopback_client();
  testing::run_task([&]() -> Task<void> {
    CoreConnectionPair pair;
    co_await connect_pair(client, server, pair);
    CO_ASSERT(pair.out && pair.in);
    // Takes the connection as a parameter and captures nothing, so the spawned coroutine's own
    // frame holds what it uses across suspensions.
    auto answer = [](connection::RpcConnection in) -> Task<void> {
      auto streams = co_await in.accept_bi();
      CO_ASSERT(streams.has_value());
      auto request = co_await exchange::read_request(streams->recv);
      CO_ASSERT(request.has_value());
      EXPECT_EQ(request->header.flags, framing::FLAG_HEADER);
      const std::vector<uint8_t> payload = std::move(request->request.payload).join();
      std::string echoed(payload.begin(), payload.end());
      // "ping" goes back as the data frame with flags 0, then "ok" as the trailer; the client
      // finds them in data_payload and trailer_payload.
      auto written = co_await exchange::write_response(streams->send, frame(echoed, 0),
                                                       frame("ok", framing::FLAG_TRAILER));
      EXPECT_TRUE(written);
    };
    auto call = [](connection::RpcConnection out, exchange::UnaryReply& reply) -> Task<void> {
      auto result = co_await exchange::unary_call(out, frame("/svc/M", framing::FLAG_HEADER),
                                                  frame("ping", framing::FLAG_END_STREAM));
      CO_ASSERT(result.has_value());
      reply = std::move(*result);
    };
    // The server must run alongside the call: awaiting it here would wait for a stream that the
    // client opens only in the next step.
    runtime::spawn(answer(*pair.in));
    exchange::UnaryReply reply;
    co_await call(*pair.out, reply);
    EXPECT_EQ(std::move(reply.data_payload).join(), std::vector<uint8_t>({'p', 'i', 'n', 'g'}));
    EXPECT_EQ(reply.trailer_payload, std::vector<uint8_t>({'o', 'k'}));
    EXPECT_EQ(reply.trailer_flags, framing::FLAG_TRAILER);
  }());
}

}  // namespace
}  // namespace vorel
