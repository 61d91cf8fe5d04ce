// The endpoint hook chain over loopback: the weak handle handed to hooks, rejection codes seen
// by the peer, and the connection counters.
#include <gtest/gtest.h>

#include <mutex>

#include "platform/net/endpoint.h"
#include "tests/support/co_assert.h"
#include "tests/support/loopback.h"
#include "tests/support/run_task.h"

namespace vorel::net {
namespace {

using runtime::Task;
using testing::eventually;
using testing::kLoopbackAlpn;
using testing::loopback_endpoint;
using testing::run_task;

// Keeps what it is shown and answers with a fixed outcome.
class RecordingHook final : public EndpointHook {
 public:
  explicit RecordingHook(HookOutcome outcome) : outcome_(std::move(outcome)) {}
  Task<HookOutcome> after_handshake(HandshakeInfo info) override {
    {
      // The block ends the lock before co_return. The hook runs in the endpoint's tasks while the
      // test's task reads seen_ through seen(), so both take mu_.
      std::lock_guard lock(mu_);
      seen_.push_back(info);
    }
    // outcome_ is a member, so this copies it and a later handshake gets the same answer. It is
    // not changed after construction, hence no lock.
    co_return outcome_;
  }
  // Returns a copy made under the lock, so the caller can index it while further handshakes
  // append.
  std::vector<HandshakeInfo> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  HookOutcome outcome_;
  std::mutex mu_;
  std::vector<HandshakeInfo> seen_;
};

TEST(EndpointHooks, WeakHandleObservesWithoutKeepingTheConnectionOpen) {
  auto hook = std::make_shared<RecordingHook>(HookOutcome::accept());
  Endpoint server = loopback_endpoint({.hooks = {hook}}), client = loopback_endpoint();
  // Declared outside the coroutine so that ASSERT_TRUE can check it afterwards: gtest's ASSERT
  // macros use a plain return, which a coroutine may not contain.
  std::optional<PathStats> final_stats;
  // The closure is a temporary that lives until this statement ends, so its captures hold only
  // while run_task is still driving the coroutine.
  run_task([&]() -> Task<void> {
    testing::ConnectionPair pair;
    co_await testing::connect_pair(client, server, pair);
    CO_ASSERT(pair.out && pair.in);
    auto seen = hook->seen();
    CO_ASSERT(seen.size() == 1);
    // Neither this copy nor the one still stored in the hook may hold the connection open, or the
    // reset below would not close it.
    WeakConnection weak = seen[0].connection;
    EXPECT_TRUE(seen[0].incoming);
    EXPECT_TRUE(weak.is_alive());
    // Compared before the reset, since pair.in cannot be dereferenced after it.
    EXPECT_EQ(weak.remote_address(), pair.in->remote_address());
    pair.in.reset();  // the last handle: the connection closes
    // Waiting works through the weak handle even though the last strong one is gone, and yields
    // the path's final statistics.
    final_stats = co_await weak.closed();
    EXPECT_FALSE(weak.is_alive());
  }());
  ASSERT_TRUE(final_stats.has_value());
  EXPECT_GT(final_stats->udp_tx_bytes, 0u);
  EXPECT_GT(final_stats->udp_rx_bytes, 0u);
}

TEST(EndpointHooks, RejectionClosesWithTheHooksCodeAndReason) {
  auto hook = std::make_shared<RecordingHook>(HookOutcome::reject(4001, "no"));
  Endpoint server = loopback_endpoint({.hooks = {hook}}), client = loopback_endpoint();
  run_task([&]() -> Task<void> {
    std::vector<SocketAddr> hints{server.local_addr()};
    auto dialled = co_await client.connect(server.id(), hints, kLoopbackAlpn);
    // The dial itself succeeds: the hook runs after the handshake, so the client learns of the
    // rejection as an application close on an established connection.
    CO_ASSERT(dialled.has_value());
    CloseCause cause = co_await dialled->closed();
    EXPECT_EQ(cause.kind, CloseKind::kApplicationClosed);
    EXPECT_EQ(cause.code, 4001u);
    EXPECT_EQ(std::string(cause.reason.begin(), cause.reason.end()), "no");
  }());
}

TEST(EndpointHooks, CountersFollowConnectionsOpenedAndClosed) {
  Endpoint server = loopback_endpoint(), client = loopback_endpoint();
  run_task([&]() -> Task<void> {
    testing::ConnectionPair pair;
    co_await testing::connect_pair(client, server, pair);
    CO_ASSERT(pair.out && pair.in);
    EXPECT_EQ(client.counters().conns_opened, 1u);
    EXPECT_EQ(client.counters().conns_closed, 0u);
    // The handles are also dropped when the coroutine ends; close and drop together must still
    // count as one closed connection.
    pair.out->close(0, {});
  }());
  EXPECT_EQ(client.counters().conns_closed, 1u);
  // The server learns of the close from a packet, so its counter is polled, while the client's own
  // is read at once.
  EXPECT_TRUE(eventually([&] { return server.counters().conns_closed == 1; }));
  EXPECT_EQ(server.counters().conns_opened, 1u);
}

}  // namespace
}  // namespace vorel::net
