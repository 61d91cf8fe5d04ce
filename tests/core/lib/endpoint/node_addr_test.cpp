// Node addresses: byte form both ways, debug text, and conversion to what the transport dials.
#include "core/src/lib/endpoint/node_addr.h"

#include <gtest/gtest.h>

namespace vorel {
namespace {

std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(CoreNodeAddr, ByteFormRoundTrips) {
  const endpoint::CoreNodeAddr cases[] = {
      {"x", std::nullopt, {}},
      {"id", "https://relay.example", {"1.2.3.4:5", "[::1]:7"}},
  };
  // An absent relay still takes its own line, left empty, so the id "x" with no relay and no
  // addresses becomes "x", newline, empty line, newline.
  EXPECT_EQ(cases[0].to_bytes(), bytes("x\n\n"));
  EXPECT_EQ(cases[1].to_bytes(), bytes("id\nhttps://relay.example\n1.2.3.4:5\n[::1]:7"));
  for (const endpoint::CoreNodeAddr& addr : cases)
    EXPECT_EQ(*endpoint::CoreNodeAddr::from_bytes(addr.to_bytes()), addr);
}

TEST(CoreNodeAddr, ParsingSkipsEmptyAddressLines) {
  // The second line is the relay by position, so an empty one means no relay. The blank third line
  // and the newline at the end add no address.
  auto addr = endpoint::CoreNodeAddr::from_bytes(bytes("id\n\n\n1.2.3.4:5\n"));
  ASSERT_TRUE(addr);
  EXPECT_EQ(*addr, (endpoint::CoreNodeAddr{"id", std::nullopt, {"1.2.3.4:5"}}));
  // Empty input is accepted and gives an empty id, not an error.
  EXPECT_EQ(*endpoint::CoreNodeAddr::from_bytes({}),
            (endpoint::CoreNodeAddr{"", std::nullopt, {}}));
}

TEST(CoreNodeAddr, RefusesInvalidUtf8) {
  // In order: a byte that UTF-8 never uses, an overlong zero, an encoded surrogate (U+D800), and a
  // three-byte sequence cut off after two.
  for (std::vector<uint8_t> bad :
       {std::vector<uint8_t>{'a', 0xff}, {0xc0, 0x80}, {0xed, 0xa0, 0x80}, {0xe2, 0x82}}) {
    EXPECT_FALSE(endpoint::CoreNodeAddr::from_bytes(bad));
  }
  EXPECT_TRUE(endpoint::CoreNodeAddr::from_bytes(bytes("\xc3\xa9\xf0\x9f\x98\x80")));
}

TEST(CoreNodeAddr, DebugText) {
  endpoint::CoreNodeAddr addr{"ab", "http://r", {"1.2.3.4:5", "[::1]:6"}};
  EXPECT_EQ(addr.debug_text(),
            "CoreNodeAddr { endpoint_id: \"ab\", relay_url: Some(\"http://r\"), "
            "direct_addresses: [\"1.2.3.4:5\", \"[::1]:6\"] }");
  EXPECT_EQ((endpoint::CoreNodeAddr{"a\"b", std::nullopt, {}}).debug_text(),
            "CoreNodeAddr { endpoint_id: \"a\\\"b\", relay_url: None, direct_addresses: [] }");
}

TEST(CoreNodeAddr, ConvertsToDialHintsAndBack) {
  // The id must be the hex form of a public key, so a generated key is used here where the tests
  // above get by with "id".
  auto id = net::Identity::generate().public_key;
  endpoint::CoreNodeAddr addr{net::to_hex(id), std::nullopt, {"127.0.0.1:9", "[::1]:10"}};
  auto target = core_to_endpoint_addr(addr);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->id, id);
  EXPECT_EQ(endpoint::endpoint_addr_to_core(*target), addr);
  // Each case spoils one field: an id too short for a key, an address without a port, a relay that
  // is no URL.
  for (endpoint::CoreNodeAddr bad :
       {endpoint::CoreNodeAddr{"abc", {}, {}}, endpoint::CoreNodeAddr{addr.endpoint_id, {}, {"x"}},
        endpoint::CoreNodeAddr{addr.endpoint_id, "nope", {}}}) {
    EXPECT_FALSE(core_to_endpoint_addr(bad));
  }
}

}  // namespace
}  // namespace vorel
