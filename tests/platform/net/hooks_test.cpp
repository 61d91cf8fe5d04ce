// The endpoint hook chain over loopback: the weak handle handed to hooks, rejection codes seen
// by the peer, and the connection counters.
#include <gtest/gtest.h>

#include <mutex>

#include "platform/net/endpoint.h"
#include "tests/support/run_task.h"

namespace vorel::net {
namespace {

using runtime::Task;
using testing::eventually;
using testing::run_task;

#define CO_ASSERT(condition)                \
  if (!(condition)) {                       \
    ADD_FAILURE() << "failed: " #condition; \
    co_return;                              \
  }

const std::vector<uint8_t> kAlpn = {'t', 'e', 's', 't', '/', '1'};

// Keeps what it is shown and answers with a fixed outcome.
class RecordingHook final : public EndpointHook {
 public:
  explicit RecordingHook(HookOutcome outcome) : outcome_(std::move(outcome)) {}
  Task<HookOutcome> after_handshake(HandshakeInfo info) override {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(info);
    }
    co_return outcome_;
  }
  std::vector<HandshakeInfo> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  HookOutcome outcome_;
  std::mutex mu_;
  std::vector<HandshakeInfo> seen_;
};

Endpoint make_endpoint(std::vector<std::shared_ptr<EndpointHook>> hooks = {}) {
  EndpointOptions options;
  options.alpns = {kAlpn};
  options.bind_addr = *SocketAddr::parse("127.0.0.1:0");
  options.hooks = std::move(hooks);
  auto endpoint = Endpoint::bind(std::move(options));
  EXPECT_TRUE(endpoint.has_value()) << endpoint.error().display();
  return std::move(*endpoint);
}

TEST(EndpointHooks, WeakHandleObservesWithoutKeepingTheConnectionOpen) {
  auto hook = std::make_shared<RecordingHook>(HookOutcome::accept());
  Endpoint server = make_endpoint({hook}), client = make_endpoint();
  std::optional<PathStats> final_stats;
  run_task([&]() -> Task<void> {
    std::vector<SocketAddr> hints{server.local_addr()};
    auto dialled = co_await client.connect(server.id(), hints, kAlpn);
    CO_ASSERT(dialled.has_value());
    auto accepted = co_await server.accept();
    CO_ASSERT(accepted.has_value());
    auto seen = hook->seen();
    CO_ASSERT(seen.size() == 1);
    WeakConnection weak = seen[0].connection;
    EXPECT_TRUE(seen[0].incoming);
    EXPECT_TRUE(weak.is_alive());
    EXPECT_EQ(weak.remote_address(), accepted->remote_address());
    accepted = fail(Error::closed("dropped"));  // the last handle: the connection closes
    final_stats = co_await weak.closed();
    EXPECT_FALSE(weak.is_alive());
  }());
  ASSERT_TRUE(final_stats.has_value());
  EXPECT_GT(final_stats->udp_tx_bytes, 0u);
  EXPECT_GT(final_stats->udp_rx_bytes, 0u);
}

TEST(EndpointHooks, RejectionClosesWithTheHooksCodeAndReason) {
  auto hook = std::make_shared<RecordingHook>(HookOutcome::reject(4001, "no"));
  Endpoint server = make_endpoint({hook}), client = make_endpoint();
  run_task([&]() -> Task<void> {
    std::vector<SocketAddr> hints{server.local_addr()};
    auto dialled = co_await client.connect(server.id(), hints, kAlpn);
    CO_ASSERT(dialled.has_value());
    CloseCause cause = co_await dialled->closed();
    EXPECT_EQ(cause.kind, CloseKind::kApplicationClosed);
    EXPECT_EQ(cause.code, 4001u);
    EXPECT_EQ(std::string(cause.reason.begin(), cause.reason.end()), "no");
  }());
}

TEST(EndpointHooks, CountersFollowConnectionsOpenedAndClosed) {
  Endpoint server = make_endpoint(), client = make_endpoint();
  run_task([&]() -> Task<void> {
    std::vector<SocketAddr> hints{server.local_addr()};
    auto dialled = co_await client.connect(server.id(), hints, kAlpn);
    CO_ASSERT(dialled.has_value());
    auto accepted = co_await server.accept();
    CO_ASSERT(accepted.has_value());
    EXPECT_EQ(client.counters().conns_opened, 1u);
    EXPECT_EQ(client.counters().conns_closed, 0u);
    dialled->close(0, {});
  }());
  EXPECT_EQ(client.counters().conns_closed, 1u);
  EXPECT_TRUE(eventually([&] { return server.counters().conns_closed == 1; }));
  EXPECT_EQ(server.counters().conns_opened, 1u);
}

}  // namespace
}  // namespace vorel::net
