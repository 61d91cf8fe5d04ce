// Link-local addresses: written with their interface, advertised without it, and tried on each
// of our own interfaces when a peer's arrives.
#include "platform/net/detail/interfaces.h"

#include <gtest/gtest.h>
#include <net/if.h>

namespace vorel::net::detail {
namespace {

SocketAddr addr(const char* text) { return *SocketAddr::parse(text); }

TEST(LinkLocal, AnInterfaceIsWrittenByNameAndReadByNameOrIndex) {
  const uint32_t lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  const SocketAddr by_name = addr("[fe80::1%lo]:4000");
  EXPECT_TRUE(by_name.is_link_local());
  EXPECT_EQ(by_name.scope_id(), lo);
  EXPECT_EQ(by_name.to_string(), "[fe80::1%lo]:4000");
  EXPECT_EQ(addr(("[fe80::1%" + std::to_string(lo) + "]:4000").c_str()), by_name);
  // The same address on another interface, or on none, is another address.
  EXPECT_FALSE(by_name == by_name.with_scope(0));
  EXPECT_EQ(by_name.with_scope(0).to_string(), "[fe80::1]:4000");
  EXPECT_FALSE(SocketAddr::parse("[fe80::1%no-such-interface]:4000").has_value());
  EXPECT_FALSE(addr("[2001:db8::1]:4000").is_link_local());
  EXPECT_FALSE(addr("10.0.0.1:4000").is_link_local());
}

TEST(LinkLocal, APeersAddressIsTriedOnEachOfOurLinksAndOthersStayAsTheyAre) {
  const std::vector<SocketAddr> peer = {addr("10.0.0.2:4000"), addr("[fe80::2]:4000"),
                                        addr("[2001:db8::2]:4000")};
  EXPECT_EQ(with_link_scopes(peer, {3, 7}),
            (std::vector{addr("10.0.0.2:4000"), addr("[fe80::2]:4000").with_scope(3),
                         addr("[fe80::2]:4000").with_scope(7), addr("[2001:db8::2]:4000")}));
  // Without a link of ours it cannot be reached at all.
  EXPECT_EQ(with_link_scopes(peer, {}), (std::vector{peer[0], peer[2]}));
  // One that names its interface already is ours to use as it is.
  const SocketAddr scoped = addr("[fe80::2]:4000").with_scope(5);
  EXPECT_EQ(with_link_scopes({scoped}, {3}), std::vector{scoped});
}

TEST(LinkLocal, OurLinkLocalAddressesAreListedWithoutTheirInterface) {
  for (const SocketAddr& own : interface_addresses(addr("[::]:4000"), true)) {
    EXPECT_EQ(own.scope_id(), 0u) << own.to_string();
    EXPECT_EQ(own.port(), 4000) << own.to_string();
  }
  EXPECT_LE(link_local_scopes().size(), kMostLinkScopes);
}

}  // namespace
}  // namespace vorel::net::detail
