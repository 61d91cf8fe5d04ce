/*
 * Checks a ticket's compact binary form, its "vorel1" base58 text and the socket addresses inside
 * it. sample() supplies a ticket with nothing but an endpoint id, and tail() cuts that id off so
 * that layouts can be compared from the header byte on. The error tests build damaged byte strings
 * from the smallest valid ticket, each broken at a chosen field. Together they fix the order in
 * which decode reads and checks the fields.
 */
#include "core/src/ticket/ticket.h"

#include <gtest/gtest.h>

#include "platform/crypto/hex.h"

namespace vorel::ticket {
namespace {

using Bytes = std::vector<uint8_t>;

SocketAddr addr(const char* text) { return *parse_socket_addr(text); }

VorelTicket sample() {
  VorelTicket ticket;
  for (size_t i = 0; i < 32; ++i) ticket.endpoint_id[i] = static_cast<uint8_t>(i);
  return ticket;
}

// The endpoint id fills the first 32 bytes, so the input must be at least that long.
Bytes tail(const Bytes& bytes) { return Bytes(bytes.begin() + 32, bytes.end()); }

// An IPv6 address needs brackets and comes back lower-case with its zero groups compressed.
// Brackets around IPv4, host names and ports above 65535 are refused with one common message.
TEST(SocketAddrText, ParsesAndFormatsBothFamilies) {
  EXPECT_EQ(to_string(addr("1.2.3.4:443")), "1.2.3.4:443");
  EXPECT_EQ(to_string(addr("[2001:DB8:0:0::1]:8080")), "[2001:db8::1]:8080");
  for (const char* bad : {"1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "1.2.3.4:-1", "::1:80",
                          "[::1]80", "host:80", "1.2.3:80", "[1.2.3.4]:80"}) {
    auto parsed = parse_socket_addr(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().message(), "invalid socket address syntax");
  }
}

TEST(TicketWire, Layouts) {
  VorelTicket ticket = sample();
  // The header byte holds version 1 in its high nibble and the relay type in bits 2 and 3. 0x10 is
  // no relay, and 0x14 below is an IPv4 relay followed by four address bytes and port 443 as 0x01
  // 0xBB. The last byte is the count of direct addresses.
  EXPECT_EQ(tail(*encode(ticket)), (Bytes{0x10, 0x00}));
  ticket.relay_addr = addr("1.2.3.4:443");
  EXPECT_EQ(tail(*encode(ticket)), (Bytes{0x14, 1, 2, 3, 4, 0x01, 0xBB, 0x00}));
  ticket.relay_addr.reset();
  ticket.direct_addrs = {addr("1.1.1.1:1"), addr("[::1]:2"), addr("2.2.2.2:3")};
  const Bytes three = tail(*encode(ticket));
  // The count sits in the high nibble, so three addresses give 0x30. Next come two type bits per
  // address, starting from the top: IPv4, IPv6, IPv4 is 00 01 00, padded to 0x10.
  EXPECT_EQ(three[1], 0x30);
  EXPECT_EQ(three[2], 0x10);
  ticket.credential = Credential{CredentialCode::kOpen, {9, 9}};
  const Bytes with_open = *encode(ticket);
  // A credential is a type byte, a two-byte length and the payload. For kOpen the payload {9, 9}
  // is dropped and the length written as zero, so this credential does not round-trip.
  EXPECT_EQ(Bytes(with_open.end() - 3, with_open.end()), (Bytes{0x00, 0x00, 0x00}));
  EXPECT_EQ(decode(with_open)->credential, (Credential{CredentialCode::kOpen, {}}));
}

TEST(TicketWire, RoundTripsEveryShape) {
  VorelTicket ticket = sample();
  ticket.relay_addr = addr("[fe80::1]:7");
  // Five addresses need ten type bits, which pushes the bitfield into a second byte.
  for (int i = 0; i < 5; ++i) ticket.direct_addrs.push_back(addr(i % 2 ? "[::2]:1" : "9.8.7.6:5"));
  ticket.credential = Credential{CredentialCode::kEnrollment, Bytes(100, 0xAA)};
  EXPECT_EQ(*decode(*encode(ticket)), ticket);
  EXPECT_EQ(*from_base58_str(*to_base58_string(ticket)), ticket);
  ticket.credential = Credential{CredentialCode::kRegistryRead, Bytes(32, 1)};
  EXPECT_EQ(*decode(*encode(ticket)), ticket);
}

TEST(TicketWire, EncodeLimits) {
  VorelTicket ticket = sample();
  ticket.direct_addrs.assign(16, addr("1.1.1.1:1"));
  EXPECT_EQ(encode(ticket).error().message(), "too many direct addresses (max 15)");
  ticket.direct_addrs.clear();
  ticket.credential = Credential{CredentialCode::kConsumerRcan, Bytes(221, 0)};
  EXPECT_EQ(encode(ticket).error().message(), "credential payload too large (221 > 220)");
  ticket.credential->payload.resize(220);
  ticket.direct_addrs.assign(2, addr("[::1]:1"));
  // 32 id bytes, header, count and bitfield (3), two IPv6 addresses of 18 bytes (36), and the
  // credential's 3 + 220 bytes make 294. Every part is within its own limit here, but the total is
  // not.
  EXPECT_EQ(encode(ticket).error().message(), "encoded ticket too large (294 > 256 bytes)");
}

TEST(TicketWire, DecodeErrorsInOrder) {
  const Bytes minimal = *encode(sample());
  // Keeps the id but replaces all that follows, to reach errors in the header, relay and direct
  // addresses.
  const auto with = [&](std::initializer_list<uint8_t> header, std::initializer_list<uint8_t> rest) {
    Bytes bytes(minimal.begin(), minimal.begin() + 32);
    bytes.insert(bytes.end(), header);
    bytes.insert(bytes.end(), rest);
    return bytes;
  };
  // Adds bytes after a complete ticket, where decode expects the credential.
  const auto append = [&](std::initializer_list<uint8_t> extra) {
    Bytes bytes = minimal;
    bytes.insert(bytes.end(), extra);
    return bytes;
  };
  // The smallest ticket is 34 bytes, so 33 is one short. Count 0x50 means five addresses and needs
  // two bitfield bytes, but one follows. Length 0x00 0xDD is 221, one above the payload limit.
  const std::pair<Bytes, const char*> cases[] = {
      {Bytes(33, 0), "ticket too short"},
      {Bytes(257, 0), "ticket too large (257 > 256 bytes)"},
      {with({0x20}, {0x00}), "unsupported ticket version 2"},
      {with({0x1C}, {0x00}), "reserved relay type 3"},
      {with({0x18}, {0, 0, 0}), "truncated IPv6 relay"},
      {with({0x14}, {0}), "truncated IPv4 relay"},
      {with({0x14}, {1, 2, 3, 4, 0, 1}), "truncated: missing direct addr count"},
      {with({0x10}, {0x50, 0x00}), "truncated type bitfield"},
      {with({0x10}, {0x10, 0x80}), "reserved address type 2"},
      {with({0x10}, {0x10, 0x00, 1, 2, 3, 4, 5}), "truncated IPv4 direct addr"},
      {with({0x10}, {0x10, 0x40, 1, 2, 3, 4, 5, 6}), "truncated IPv6 direct addr"},
      {append({0x01}), "truncated credential TLV header"},
      {append({0x01, 0x00, 0xDD}), "credential payload too large"},
      {append({0x01, 0x00, 0x02, 0x00}), "truncated credential payload"},
      {append({0x07, 0x00, 0x00}), "unknown credential type 0x07"},
      {append({0x03, 0x00, 0x01, 0x00}), "registry_read credential must be 32 bytes"},
      {append({0x00, 0x00, 0x00, 0xAA, 0xBB}), "trailing bytes after ticket (2 extra)"},
  };
  for (const auto& [bytes, message] : cases) {
    auto decoded = decode(bytes);
    ASSERT_FALSE(decoded) << message;
    EXPECT_EQ(decoded.error().message(), message);
  }
  // An open credential may arrive with a payload: its length is honoured, so no trailing bytes are
  // reported, but the content is discarded.
  auto open = decode(append({0x00, 0x00, 0x02, 0xAA, 0xBB}));
  ASSERT_TRUE(open);
  EXPECT_EQ(open->credential, (Credential{CredentialCode::kOpen, {}}));
}

TEST(TicketText, PrefixAndBase58Errors) {
  // The prefix is case-sensitive, and the position in a base58 error counts from after it. The
  // bare prefix decodes to no bytes and so fails the length check.
  const std::pair<const char*, const char*> cases[] = {
      {"VOREL1abc", "ticket must start with 'vorel1'"},
      {"vorel", "ticket must start with 'vorel1'"},
      {"vorel10", "invalid base58: provided string contained invalid character '0' at byte 0"},
      {"vorel1", "ticket too short"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(from_base58_str(text).error().message(), message);
  VorelTicket zero;
  // Base58 writes each leading zero byte as '1', so 32 zero id bytes appear as 32 ones.
  EXPECT_TRUE(to_base58_string(zero)->starts_with("vorel1" + std::string(32, '1')));
}

}  // namespace
}  // namespace vorel::ticket
