// Address cards: the relay travels in the card's socket-address slot when its URL names an IP.
#include "core/src/lib/endpoint/address_card.h"

#include <gtest/gtest.h>

#include "platform/net/identity.h"

namespace vorel {
namespace {

std::string some_id() {
  return net::to_hex(net::Identity::from_secret(net::SecretKey{7}).public_key);
}

TEST(AddressCard, CarriesTheRelayOfAnIpUrl) {
  struct Case {
    std::optional<std::string> relay_url;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"http://127.0.0.1:3340", "http://127.0.0.1:3340"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"https://10.0.0.1", "https://10.0.0.1:443"},
      // A host name does not fit the slot: the peer finds the relay through lookups instead.
      {"https://relay.example", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    endpoint::CoreNodeAddr addr{some_id(), c.relay_url, {"1.2.3.4:5"}};
    auto bytes = endpoint::encode_address_card(addr, 256);
    ASSERT_TRUE(bytes) << bytes.error().display();
    auto card = endpoint::decode_address_card(*bytes);
    ASSERT_TRUE(card) << card.error().display();
    EXPECT_EQ(card->relay_url, c.expected) << c.relay_url.value_or("none");
    ASSERT_EQ(card->addresses.size(), 1u);
    EXPECT_EQ(card->addresses[0].to_string(), "1.2.3.4:5");
  }
}

}  // namespace
}  // namespace vorel
