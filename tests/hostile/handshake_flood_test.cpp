// Half-open handshakes: a flood of client Initials that never go further must not keep a
// well-behaved client out. The flood's Initials are real (a client core makes each), so the
// endpoint cannot tell them from a slow client's; they come from another loopback address, as
// spoofed sources would, or as a second host would.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "platform/net/detail/connection_core.h"
#include "platform/net/detail/connection_events.h"
#include "platform/net/detail/datagram_sink.h"
#include "platform/net/endpoint.h"
#include "platform/net/tls_credentials.h"
#include "tests/support/co_assert.h"
#include "tests/support/loopback.h"
#include "tests/support/run_task.h"

namespace vorel::net {
namespace {

using runtime::Task;

// The flood's cores run only a step or two, so their clock is arbitrary.
constexpr detail::Timestamp kSomeTime = 1000 * detail::kSecond;
constexpr size_t kFlood = 400;  // more than the endpoint would ever hold pending

// One client that starts a handshake and never finishes it; it sends whatever its core writes.
struct HalfOpenClient final : detail::ConnectionEvents, detail::DatagramSink {
  std::array<uint8_t, 65536> out{};
  std::vector<std::vector<uint8_t>> written;
  std::vector<std::string> cids;
  std::unique_ptr<detail::ConnectionCore> core;

  std::span<uint8_t> buffer() override { return out; }
  void commit(size_t length) override { written.emplace_back(out.begin(), out.begin() + length); }
  void cid_added(std::string_view cid) override { cids.emplace_back(cid); }
};

// A flood of half-open handshakes towards `target`, sent from its own socket on `ip`.
class Flood {
 public:
  Flood(const Endpoint& target, const char* ip) : to_(target.local_addr()) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    auto local = *SocketAddr::parse(std::string(ip) + ":0");
    EXPECT_EQ(bind(fd_, local.raw(), local.length), 0);
    int size = 8 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    auto credentials = *detail::TlsCredentials::create(Identity::generate());
    for (size_t i = 0; i < kFlood; ++i) {
      auto& client = *clients_.emplace_back(std::make_unique<HalfOpenClient>());
      detail::ConnectionSetup setup{credentials, {}, {}, local, to_};
      auto core = detail::ConnectionCore::dial(setup, target.id(), testing::kLoopbackAlpn, client,
                                               kSomeTime);
      EXPECT_TRUE(core.has_value());
      client.core = std::move(*core);
      for (auto& cid : client.cids) by_cid_[cid] = &client;
      send_what_was_written(client);
    }
  }
  ~Flood() { close(fd_); }

  // Answers the Retries that arrive within `wait`, as a client at a real address can: the
  // second Initials carry tokens that prove the address.
  void follow_retries(std::chrono::milliseconds wait) {
    std::vector<uint8_t> datagram(65536);
    pollfd readable{fd_, POLLIN, 0};
    while (poll(&readable, 1, int(wait.count())) > 0) {
      ssize_t n = recv(fd_, datagram.data(), datagram.size(), 0);
      if (n <= 0) break;
      auto cid = detail::destination_cid({datagram.data(), size_t(n)});
      auto it = cid ? by_cid_.find(*cid) : by_cid_.end();
      if (it == by_cid_.end()) continue;
      HalfOpenClient& client = *it->second;
      client.core->receive({datagram.data(), size_t(n)}, kSomeTime);
      client.core->after_receive(kSomeTime);
      send_what_was_written(client);
    }
  }

 private:
  void send_what_was_written(HalfOpenClient& client) {
    client.core->write(client, kSomeTime);
    for (auto& packet : client.written) {
      sendto(fd_, packet.data(), packet.size(), 0, to_.raw(), to_.length);
    }
    client.written.clear();
  }

  SocketAddr to_;
  int fd_ = -1;
  std::vector<std::unique_ptr<HalfOpenClient>> clients_;
  std::map<std::string, HalfOpenClient*> by_cid_;
};

void expect_a_new_client_connects(Endpoint& server) {
  Endpoint client = testing::loopback_endpoint();
  testing::run_task(
      [&]() -> Task<void> {
        testing::ConnectionPair pair;
        co_await testing::connect_pair(client, server, pair);
        CO_ASSERT(pair.out && pair.in);
      }(),
      std::chrono::milliseconds(4000));
}

// Spoofed sources never see the Retry: past the threshold they cost no state at all.
TEST(HandshakeFlood, SpoofedInitialsDoNotLockOutANewClient) {
  Endpoint server = testing::loopback_endpoint();
  Flood flood(server, "127.0.0.2");
  expect_a_new_client_connects(server);
  EXPECT_GT(server.counters().retries_sent, kFlood / 2);
}

// A host that proves its address still gets only its share of the pending handshakes.
TEST(HandshakeFlood, OneProvenAddressGetsOnlyItsShare) {
  Endpoint server = testing::loopback_endpoint();
  Flood flood(server, "127.0.0.2");
  flood.follow_retries(std::chrono::milliseconds(300));
  expect_a_new_client_connects(server);
  EXPECT_GT(server.counters().recv_dropped, kFlood / 2);
}

}  // namespace
}  // namespace vorel::net
