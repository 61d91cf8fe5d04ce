// PCP MAP messages as the RFC lays them out, and a mapping asked of a gateway that grants it,
// of one that speaks only NAT-PMP and of one that never answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "platform/net/portmap/pcp_message.h"
#include "platform/net/portmap/port_mapper.h"

namespace vorel::net {
namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::seconds;

// Checks the PCP MAP encoder and decoder byte by byte, then runs the mapping calls over real UDP
// on loopback. grant() builds a success reply out of the request's own bytes, so it serves both
// the decoder test and the fake gateway. The gateway's thread passes each datagram to a callback
// and sends back what that returns, while the mapping calls run on the test's thread; the counters
// and flags the two share are therefore atomic.
SocketAddr addr(const char* text) { return *SocketAddr::parse(text); }

// The response a granting gateway sends to `request`: the same nonce and port, `external`.
Bytes grant(const Bytes& request, const SocketAddr& external, uint32_t lifetime) {
  // A 24-byte common header, then the 36-byte MAP part. The zero fill also leaves the result code
  // in byte 3 at 0, success.
  Bytes out(24 + 36, 0);
  out[0] = 2;
  // The high bit marks a response; the low seven bits are the opcode, 1 for MAP.
  out[1] = 0x81;
  // Big-endian: 600 is 0x258, so bytes 4 to 7 become 0, 0, 2, 0x58.
  out[4] = uint8_t(lifetime >> 24), out[5] = uint8_t(lifetime >> 16);
  out[6] = uint8_t(lifetime >> 8), out[7] = uint8_t(lifetime);
  std::copy(request.begin() + 24, request.begin() + 24 + 20, out.begin() + 24);  // nonce .. port
  // Must follow the copy, which runs through byte 43 and so brings the request's suggested
  // external port along. 41000 becomes 0xa0, 0x28.
  out[42] = uint8_t(external.port() >> 8), out[43] = uint8_t(external.port());
  // The external address fills bytes 44 to 59 in IPv4-mapped form: ten zeros, two 0xff, then the
  // four address bytes.
  out[54] = out[55] = 0xff;
  // Holds for an IPv4 `external` only. sin_addr is already in network order, so it is copied
  // unswapped.
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(external.raw());
  std::memcpy(out.data() + 56, &v4->sin_addr, 4);
  return out;
}

TEST(Pcp, MapRequestHasTheRfcLayout) {
  pcp::MapRequest request;
  request.client = addr("192.168.1.20:0");
  request.internal_port = 0x1234;
  request.lifetime = seconds(7200);
  // Each nonce byte differs, so a shifted or reordered copy would show.
  for (size_t i = 0; i < request.nonce.size(); ++i) request.nonce[i] = uint8_t(i + 1);
  const Bytes bytes = pcp::encode_map_request(request);
  ASSERT_EQ(bytes.size(), 60u);
  // Without the response bit the opcode byte is plain 1, and 7200 seconds is 0x1c20.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 8), (Bytes{2, 1, 0, 0, 0, 0, 0x1c, 0x20}));
  EXPECT_EQ(Bytes(bytes.begin() + 18, bytes.begin() + 24), (Bytes{0xff, 0xff, 192, 168, 1, 20}));
  EXPECT_EQ(Bytes(bytes.begin() + 24, bytes.begin() + 36), Bytes(request.nonce.begin(), request.nonce.end()));
  EXPECT_EQ(bytes[36], 17);  // UDP
  // The internal port, then a suggested external port of 0: no preference.
  EXPECT_EQ(Bytes(bytes.begin() + 40, bytes.begin() + 44), (Bytes{0x12, 0x34, 0, 0}));
  EXPECT_EQ(Bytes(bytes.begin() + 54, bytes.begin() + 60), (Bytes{0xff, 0xff, 0, 0, 0, 0}));
}

TEST(Pcp, ResponsesAreTakenOnlyForTheirRequest) {
  pcp::MapRequest request;
  request.internal_port = 4000;
  request.nonce.fill(7);
  const Bytes sent = pcp::encode_map_request(request);
  const Bytes granted = grant(sent, addr("203.0.113.9:41000"), 600);
  auto taken = pcp::decode_map_response(granted, request.nonce, 4000);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->result, 0);
  EXPECT_EQ(taken->lifetime, seconds(600));
  EXPECT_EQ(taken->external.to_string(), "203.0.113.9:41000");

  pcp::Nonce other = request.nonce;
  // One flipped bit is enough to make the nonce foreign.
  other[0] ^= 1;
  Bytes refused(24, 0);
  // An error reply may stop after the header. It then carries no nonce or port to compare, yet its
  // result must still come through.
  refused[0] = 2, refused[1] = 0x81, refused[3] = 2;  // NOT_AUTHORIZED, without the opcode's part
  const struct {
    Bytes datagram;
    pcp::Nonce nonce;
    uint16_t port;
    std::optional<uint8_t> result;  // nullopt: refused as not ours or malformed
  } cases[] = {
      {granted, other, 4000, std::nullopt},
      {granted, request.nonce, 4001, std::nullopt},
      {Bytes(granted.begin(), granted.end() - 1), request.nonce, 4000, std::nullopt},
      {Bytes(granted.begin(), granted.begin() + 10), request.nonce, 4000, std::nullopt},
      {refused, request.nonce, 4000, 2},
      {Bytes{0, 0x81, 0, 1, 0, 0, 0, 0}, request.nonce, 4000, pcp::kResultUnsupportedVersion},
  };
  // The last case is 8 bytes long, shorter than a PCP header, so version 0 has to be recognised
  // before the length is held against it.
  for (const auto& c : cases) {
    auto decoded = pcp::decode_map_response(c.datagram, c.nonce, c.port);
    EXPECT_EQ(decoded.has_value(), c.result.has_value()) << c.datagram.size();
    if (decoded && c.result) {
      EXPECT_EQ(decoded->result, *c.result);
    }
  }
  // Cut anywhere, a granted response is refused, never read past its end.
  for (size_t size = 2; size < granted.size(); ++size) {
    EXPECT_FALSE(pcp::decode_map_response({granted.data(), size}, request.nonce, 4000)) << size;
  }
}

// A gateway's PCP server on loopback, answering each request with `answer(request)` (no
// answer when it returns nothing), until destroyed.
class FakeGateway {
 public:
  // The thread starts last, once the socket, its address and the members declared after thread_
  // are ready for serve().
  explicit FakeGateway(std::function<Bytes(const Bytes&)> answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    // The port stays 0, so the system picks a free one and getsockname reads it back.
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any);
    // Wakes serve() every 20 ms to look at stop_; otherwise the destructor's join could wait
    // forever on a quiet socket.
    timeval tick{0, 20'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    server_.length = sizeof(sockaddr_in);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&server_.storage), &server_.length);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeGateway() {
    // Stop, join, then close: the descriptor must outlive the thread that reads from it.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  const SocketAddr& server() const { return server_; }
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stop_) {
      uint8_t buffer[1100];
      sockaddr_storage from{};
      // Set afresh each round, since recvfrom overwrites it with the sender's address length.
      socklen_t length = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n <= 0) continue;
      // Counted before the answer goes out, so a client holding a reply finds its request in
      // requests().
      ++requests_;
      const Bytes reply = answer_(Bytes(buffer, buffer + n));
      if (!reply.empty()) {
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
      }
    }
  }

  std::function<Bytes(const Bytes&)> answer_;
  int fd_ = -1;
  SocketAddr server_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
};

TEST(Pcp, AGatewayGrantsRenewsAndRemovesAMappingAfterALostRequest) {
  // Both atomics are declared before the gateway, so they outlive the thread whose callback refers
  // to them.
  std::atomic<int> seen{0};
  // Starts at 1, a value that neither check below would accept.
  std::atomic<uint32_t> last_lifetime{1};
  FakeGateway gateway([&](const Bytes& request) {
    last_lifetime = uint32_t(request[4]) << 24 | uint32_t(request[5]) << 16 |
                    uint32_t(request[6]) << 8 | request[7];
    if (seen++ == 0) return Bytes{};  // the first request is lost: asked again
    return grant(request, addr("203.0.113.9:41000"), 600);
  });
  auto mapped = map_by_pcp(gateway.server(), 4000, seconds(7200));
  ASSERT_TRUE(mapped.has_value()) << mapped.error().display();
  EXPECT_EQ(mapped->external.to_string(), "203.0.113.9:41000");
  EXPECT_EQ(mapped->lifetime, seconds(600));  // what the gateway granted
  EXPECT_EQ(last_lifetime.load(), 7200u);
  auto renewed = renew_mapping(*mapped);
  ASSERT_TRUE(renewed.has_value());
  // The nonce identifies the mapping's owner to the gateway, so a renewal has to repeat it.
  EXPECT_EQ(renewed->nonce, mapped->nonce);
  remove_mapping(*renewed);
  // Lifetime 0 is how PCP deletes a mapping. Nothing waits here, so the gateway must have handled
  // the request by the time remove_mapping returns.
  EXPECT_EQ(last_lifetime.load(), 0u);
}

TEST(Pcp, GatewaysThatSpeakOnlyNatPmpOrNothingGiveNoMapping) {
  FakeGateway natpmp([](const Bytes&) { return Bytes{0, 0x81, 0, 1, 0, 0, 0, 0}; });
  auto refused = map_by_pcp(natpmp.server(), 4000, seconds(60));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find("speaks only NAT-PMP"), std::string::npos);
  EXPECT_EQ(natpmp.requests(), 1);  // an answer ends the exchange

  FakeGateway silent([](const Bytes&) { return Bytes{}; });
  auto unanswered = map_by_pcp(silent.server(), 4000, seconds(60));
  ASSERT_FALSE(unanswered.has_value());
  EXPECT_NE(unanswered.error().display().find("did not answer"), std::string::npos);
  EXPECT_EQ(silent.requests(), 3);  // the request and its two repeats
}

}  // namespace
}  // namespace vorel::net
