/*
 * Checks STUN binding messages byte by byte, in both directions. Expected messages are assembled
 * by hand from a header and raw attributes, so the encoder is not tested merely against its own
 * parser. Damaged variants are then made by changing single bytes of good messages, and the
 * parsers must refuse them.
 */
#include "platform/relay/stun.h"

#include <gtest/gtest.h>

namespace vorel::relay {
namespace {

// The transaction and the two mapped addresses of the sample responses in RFC 5769.
const StunTransactionId kTransaction = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                                        0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// Builds the 20-byte header (type, length, magic cookie, transaction) and appends the attributes.
// The length field leaves out the header itself, so a message without attributes says 0.
std::vector<uint8_t> with_header(uint16_t type, const std::vector<uint8_t>& attributes) {
  std::vector<uint8_t> out = {uint8_t(type >> 8), uint8_t(type), uint8_t(attributes.size() >> 8),
                              uint8_t(attributes.size()), 0x21, 0x12, 0xa4, 0x42};
  out.reserve(20 + attributes.size());
  out.insert(out.end(), kTransaction.begin(), kTransaction.end());
  out.insert(out.end(), attributes.begin(), attributes.end());
  return out;
}

// The length says 11 but 12 bytes follow, since attributes are padded to a multiple of four. A
// parser that skips only 11 would miss the attribute behind it.
const std::vector<uint8_t> kSoftware = {0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74,
                                        0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20};

TEST(Stun, ResponsesMatchTheKnownEncodingForBothFamilies) {
  struct Case {
    const char* address;
    std::vector<uint8_t> attribute;
  };
  // Port and address are XORed with the cookie: 32853 is 0x8055, and with 0x2112 gives 0xa147.
  // IPv6 also uses the transaction for its last 12 bytes.
  const std::vector<Case> cases = {
      {"192.0.2.1:32853",
       {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43}},
      {"[2001:db8:1234:5678:11:2233:4455:6677]:32853",
       {0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3,
        0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto mapped = *net::SocketAddr::parse(c.address);
    EXPECT_EQ(stun_binding_response(kTransaction, mapped), with_header(0x0101, c.attribute));
    // A response with another attribute in front still yields the address.
    auto attributes = kSoftware;
    attributes.insert(attributes.end(), c.attribute.begin(), c.attribute.end());
    auto parsed = parse_stun_binding_response(with_header(0x0101, attributes), kTransaction);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, mapped);
    EXPECT_EQ(parsed->to_string(), mapped.to_string());
  }
}

TEST(Stun, RequestRoundTripsAndBadRequestsAreIgnored) {
  const auto request = stun_binding_request(kTransaction);
  EXPECT_EQ(request, with_header(0x0001, {}));
  EXPECT_EQ(parse_stun_binding_request(request), kTransaction);
  EXPECT_EQ(parse_stun_binding_request(with_header(0x0001, kSoftware)), kTransaction);

  auto wrong_cookie = request;
  wrong_cookie[4] ^= 1;
  auto wrong_length = request;
  // Claims four bytes of attributes where none follow.
  wrong_length[3] = 4;
  auto top_bits = request;
  // The two top bits of a STUN message are zero, which tells it apart from other traffic on the
  // same port.
  top_bits[0] = 0xc0;
  const std::vector<std::vector<uint8_t>> bad = {
      {}, std::vector<uint8_t>(request.begin(), request.end() - 1), wrong_cookie, wrong_length,
      top_bits, with_header(0x0101, {}), with_header(0x0001, {0, 0, 0})};
  for (size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(parse_stun_binding_request(bad[i]));
  }
}

TEST(Stun, ResponseParsingRefusesOtherTransactionsAndBrokenAttributes) {
  const auto mapped = *net::SocketAddr::parse("10.0.0.1:9");
  const auto good = stun_binding_response(kTransaction, mapped);
  auto other = kTransaction;
  other[11] ^= 1;
  EXPECT_FALSE(parse_stun_binding_response(good, other));

  auto overrun = good;
  // Offset 20 skips the header; 3 is the low byte of the attribute length, raised from 8 to 64.
  overrun[20 + 3] = 0x40;  // the attribute claims more than the message holds
  auto bad_family = good;
  // The family byte follows the 4-byte attribute header and one reserved byte; only 1 and 2 are
  // defined.
  bad_family[20 + 5] = 0x03;
  const std::vector<std::vector<uint8_t>> bad = {
      overrun, bad_family, with_header(0x0101, {}), with_header(0x0101, kSoftware),
      stun_binding_request(kTransaction)};
  for (size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(parse_stun_binding_response(bad[i], kTransaction));
  }
}

}  // namespace
}  // namespace vorel::relay
