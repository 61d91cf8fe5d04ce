// Local discovery's multicast DNS messages: what a lookup sends and an answer carries, and
// what a hostile datagram on the link can do to the parser.
#include "platform/net/discovery/mdns_message.h"

#include <gtest/gtest.h>

namespace vorel::net::discovery {
namespace {

EndpointId id_of(uint8_t seed) {
  EndpointId id;
  id.fill(seed);
  return id;
}

SocketAddr addr(const char* text) { return *SocketAddr::parse(text); }

TEST(MdnsMessage, AQueryAsksForTheIdsNameAndTheAnswerCarriesItsAddresses) {
  const EndpointId id = id_of(7);
  auto query = parse_query(encode_query(0x1234, id));
  ASSERT_TRUE(query.has_value());
  EXPECT_EQ(query->transaction, 0x1234);
  ASSERT_EQ(query->questions.size(), 1u);
  EXPECT_TRUE(asks_for(query->questions[0], id));
  EXPECT_FALSE(asks_for(query->questions[0], id_of(8)));
  EXPECT_TRUE(query->questions[0].unicast_response);
  EXPECT_EQ(query->questions[0].name.size(), 52 + std::string("._vorel._udp.local").size());

  const std::vector<SocketAddr> addresses{addr("10.0.0.2:4000"), addr("[fe80::1]:4000")};
  const auto answer = encode_answer(0x1234, id, addresses);
  EXPECT_FALSE(parse_query(answer).has_value());  // a response is no query
  EXPECT_EQ(parse_answer(answer, id), addresses);
  EXPECT_FALSE(parse_answer(answer, id_of(8)).has_value());
  EXPECT_FALSE(parse_answer(encode_query(1, id), id).has_value());
}

TEST(MdnsMessage, HostileDatagramsAreRefusedWithoutHarm) {
  const EndpointId id = id_of(7);
  auto answer = encode_answer(1, id, std::vector{addr("10.0.0.2:4000")});
  for (size_t cut = 0; cut < answer.size(); ++cut) {  // every truncation
    EXPECT_FALSE(parse_answer(std::span(answer).first(cut), id).has_value()) << cut;
  }
  // A name that points at itself, and counts far beyond the datagram.
  std::vector<uint8_t> loop = {0, 1, 0x84, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0xC0, 12, 0, 16, 0, 1};
  EXPECT_FALSE(parse_query(loop).has_value());
  EXPECT_FALSE(parse_answer(loop, id).has_value());
  std::vector<uint8_t> counts = {0, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_FALSE(parse_query(counts).has_value());
  // An answer listing more addresses than a lookup keeps.
  std::vector<SocketAddr> many(20, addr("10.0.0.2:4000"));
  EXPECT_EQ(parse_answer(encode_answer(1, id, many), id)->size(), kMostAnswerAddresses);
}

}  // namespace
}  // namespace vorel::net::discovery
