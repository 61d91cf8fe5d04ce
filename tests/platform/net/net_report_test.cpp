// Net report rounds without a network: the relays' answers are made with the relay's own STUN
// encoder and fed back as the socket would.
#include "platform/net/detail/net_report.h"

#include <gtest/gtest.h>

#include <array>

namespace vorel::net::detail {
namespace {

SocketAddr addr(const char* text) { return *SocketAddr::parse(text); }

// What the relay at `probe.target` answers when it saw the request come from `seen`.
std::vector<uint8_t> answer(const NetReportRound::Probe& probe, const char* seen) {
  auto transaction = relay::parse_stun_binding_request(probe.request);
  EXPECT_TRUE(transaction.has_value());
  return relay::stun_binding_response(*transaction, addr(seen));
}

TEST(NetReport, TwoRelaysSeeingOneAddressMeanAMappingForEveryDestination) {
  const std::array targets{addr("10.0.0.1:3478"), addr("10.0.0.2:3478")};
  auto round = NetReportRound::start(targets);
  ASSERT_EQ(round.probes().size(), 2u);
  for (const auto& probe : round.probes()) {
    EXPECT_TRUE(looks_like_stun(probe.request));
    EXPECT_TRUE(round.take(probe.target, answer(probe, "192.0.2.7:4000")));
  }
  const NetReport report = round.report();
  EXPECT_EQ(report.answered, 2u);
  EXPECT_EQ(report.mapped, std::vector{addr("192.0.2.7:4000")});
  EXPECT_EQ(report.varies_by_destination, false);
}

TEST(NetReport, AddressesThatDifferByRelayMeanASymmetricMapping) {
  const std::array targets{addr("10.0.0.1:3478"), addr("10.0.0.2:3478")};
  auto round = NetReportRound::start(targets);
  ASSERT_TRUE(round.take(round.probes()[0].target, answer(round.probes()[0], "192.0.2.7:4000")));
  ASSERT_TRUE(round.take(round.probes()[1].target, answer(round.probes()[1], "192.0.2.7:4001")));
  EXPECT_EQ(round.report().varies_by_destination, true);
  EXPECT_EQ(round.report().mapped.size(), 2u);
}

TEST(NetReport, OnlyAFirstAnswerFromTheProbedRelayCounts) {
  const std::array targets{addr("10.0.0.1:3478")};
  auto round = NetReportRound::start(targets);
  const auto& probe = round.probes()[0];
  // From another address, for another transaction, a second time: none of these counts.
  EXPECT_FALSE(round.take(addr("10.0.0.9:3478"), answer(probe, "192.0.2.7:4000")));
  std::array<uint8_t, 12> other{};
  EXPECT_FALSE(round.take(probe.target, relay::stun_binding_response(other, addr("192.0.2.8:1"))));
  EXPECT_TRUE(round.take(probe.target, answer(probe, "192.0.2.7:4000")));
  EXPECT_FALSE(round.take(probe.target, answer(probe, "192.0.2.66:1")));
  const NetReport report = round.report();
  EXPECT_EQ(report.answered, 1u);
  EXPECT_EQ(report.mapped, std::vector{addr("192.0.2.7:4000")});
  EXPECT_FALSE(report.varies_by_destination.has_value());  // one answer cannot tell
}

TEST(NetReport, QuicPacketsAreNotTakenForStun) {
  std::vector<uint8_t> short_header(40, 0);
  short_header[0] = 0x40;  // every QUIC packet has the fixed bit
  std::vector<uint8_t> long_header(1200, 0);
  long_header[0] = 0xC3;
  EXPECT_FALSE(looks_like_stun(short_header));
  EXPECT_FALSE(looks_like_stun(long_header));
  EXPECT_FALSE(looks_like_stun(std::vector<uint8_t>(19, 0)));
}

}  // namespace
}  // namespace vorel::net::detail
