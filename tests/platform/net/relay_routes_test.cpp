// Relay URLs as an endpoint dials them, and the stand-in addresses of relayed peers.
#include <gtest/gtest.h>

#include "platform/net/detail/relay_routes.h"
#include "platform/net/relay/relay_url.h"

namespace vorel::net {
namespace {

TEST(RelayUrl, ParsesSchemeHostAndPort) {
  struct Case {
    const char* text;
    bool tls;
    const char* host;
    uint16_t port;
  };
  // Without a port the scheme decides: 80 for http, 443 for https. An IPv6 host loses its brackets
  // here, and authority() puts them back.
  const Case cases[] = {
      {"http://127.0.0.1:3340", false, "127.0.0.1", 3340},
      {"http://relay.example/", false, "relay.example", 80},
      {"https://relay.example", true, "relay.example", 443},
      {"https://[::1]:8443", true, "::1", 8443},
  };
  for (const Case& c : cases) {
    auto url = RelayUrl::parse(c.text);
    ASSERT_TRUE(url) << c.text << ": " << url.error().display();
    EXPECT_EQ(url->tls, c.tls) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    // The text is kept as written, including a trailing slash and without a default port filled
    // in.
    EXPECT_EQ(url->text, c.text);
  }
  EXPECT_EQ(RelayUrl::parse("https://[::1]:8443")->authority(), "[::1]:8443");
}

TEST(RelayUrl, RefusesWhatCannotBeDialled) {
  // Covers a foreign or absent scheme, an empty host, ports that are zero, above 65535 or followed
  // by a letter, a path beyond the bare slash, and an unclosed bracket.
  for (const char* text : {"ftp://relay.example", "relay.example:80", "http://", "http://:80",
                           "http://h:0", "http://h:65536", "http://h:8x", "http://h/path",
                           "http://[::1"}) {
    auto url = RelayUrl::parse(text);
    ASSERT_FALSE(url) << text;
    EXPECT_EQ(url.error().kind(), ErrorKind::kInvalidArgument);
  }
}

// The other bytes stay zero, so equal n gives equal ids and the tests can name a peer again.
EndpointId id(uint8_t n) {
  EndpointId out{};
  out[0] = n;
  return out;
}

TEST(RelayRoutes, OneStableAddressPerPeerThatMapsBack) {
  detail::RelayRoutes routes;
  auto never = [](const SocketAddr&) { return false; };
  auto a = routes.address_for(id(1), "http://r1", never);
  // An empty relay URL is accepted: the peer still gets an address.
  auto b = routes.address_for(id(2), "", never);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(detail::is_relay_route(*a));
  EXPECT_FALSE(*a == *b);
  EXPECT_EQ(*routes.address_for(id(1), "http://r2", never), *a);  // same peer, same address
  EXPECT_EQ(routes.find(*a)->relay_url, "http://r2");             // reached where it was seen
  EXPECT_EQ(*routes.address_for(id(1), "", never), *a);
  EXPECT_EQ(routes.find(*a)->relay_url, "http://r2");  // an empty hint keeps what was known
  EXPECT_EQ(routes.find(*b)->peer, id(2));
  EXPECT_FALSE(detail::is_relay_route(*SocketAddr::parse("[fd00::1]:1")));
  EXPECT_EQ(routes.find(*SocketAddr::parse("127.0.0.1:1")), nullptr);
}

TEST(RelayRoutes, AtTheBoundOnlyRoutesInUseAreKept) {
  detail::RelayRoutes routes;
  std::optional<SocketAddr> kept;
  // Captures kept by reference, so setting it in the first round protects that route in later
  // calls; until then nothing counts as in use.
  auto in_use = [&kept](const SocketAddr& addr) { return kept && addr == *kept; };
  for (size_t i = 0; i < detail::RelayRoutes::kMaxRoutes; ++i) {
    EndpointId peer{};
    // The index is spread over two bytes, so i = 300 gives 44 and 1. The 0xff in the third byte
    // keeps these peers apart from id(9), where it is zero.
    peer[0] = uint8_t(i);
    peer[1] = uint8_t(i >> 8);
    peer[2] = 0xff;
    auto addr = routes.address_for(peer, "", in_use);
    ASSERT_TRUE(addr);
    if (i == 0) kept = addr;
  }
  // The table is full but only one route is in use, so the new peer must get a place at the cost
  // of an unused route.
  auto fresh = routes.address_for(id(9), "", in_use);
  ASSERT_TRUE(fresh);
  EXPECT_NE(routes.find(*kept), nullptr);  // still used by a connection
  EXPECT_NE(routes.find(*fresh), nullptr);
  // When every route is in use, a new peer gets none rather than taking one from a connection.
  auto all_used = [](const SocketAddr&) { return true; };
  for (size_t i = 0; i < detail::RelayRoutes::kMaxRoutes; ++i) {
    EndpointId peer{};
    peer[0] = uint8_t(i);
    peer[1] = uint8_t(i >> 8);
    // A different marker byte makes these peers new to the table rather than repeats of the first
    // loop.
    peer[3] = 0xee;
    // The result is ignored: calls may fill places left free earlier, and once none remain they
    // are refused. Either way the table is full afterwards.
    routes.address_for(peer, "", all_used);
  }
  EXPECT_FALSE(routes.address_for(id(50), "", all_used));
  // The refused peers must not have pushed out an existing route.
  EXPECT_NE(routes.find(*fresh), nullptr);
}

}  // namespace
}  // namespace vorel::net
