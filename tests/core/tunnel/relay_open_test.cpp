// parse_open_frame: the open data of HTTP relay requests, as a table of cases.
#include "core/src/tunnel/relay_open.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorel::tunnel {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Rows that expect an error stop after the third member. The defaults then let a successful row
// leave out metadata it expects to be empty.
struct Case {
  const char* name;
  Bytes data;
  std::string error;  // empty when the data parses
  std::string service_id = {};
  Bytes metadata = {};
};

// A frame is a two-byte little-endian id length, the id, and optionally a two-byte little-endian
// metadata length with the metadata. Lengths {0, 1} mean 256, which exceeds the three bytes that
// follow; read as big-endian they would mean 1 and the frame would parse.
TEST(ParseOpenFrame, Cases) {
  // The bad ids cover three kinds of invalid UTF-8: a broken continuation byte, an encoded
  // surrogate and an overlong form. A single byte after the id is too short for a metadata length
  // and counts as no metadata, while a complete length that runs past the frame is an error.
  const std::vector<Case> cases = {
      {"empty", {}, "http-relay first frame too short for service_id length"},
      {"one byte", {5}, "http-relay first frame too short for service_id length"},
      {"id longer than frame", concat({{5, 0}, text("abc")}),
       "http-relay service_id length exceeds frame"},
      {"id length is little-endian", concat({{0, 1}, text("abc")}),
       "http-relay service_id length exceeds frame"},
      {"id not utf-8", concat({{2, 0}, {0xC3, 0x28}}), "http-relay service_id not utf-8"},
      {"id is a surrogate", concat({{3, 0}, {0xED, 0xA0, 0x80}}),
       "http-relay service_id not utf-8"},
      {"id is overlong", concat({{2, 0}, {0xC0, 0xAF}}), "http-relay service_id not utf-8"},
      {"id only", concat({{3, 0}, text("web")}), "", "web"},
      {"empty id", {0, 0}, "", ""},
      {"multi-byte id", concat({{5, 0}, text("caf\xC3\xA9"), {}}), "", "caf\xC3\xA9"},
      {"one byte after id is ignored", concat({{3, 0}, text("web"), {7}}), "", "web"},
      {"metadata", concat({{3, 0}, text("web"), {4, 0}, text("meta")}), "", "web", text("meta")},
      {"empty metadata", concat({{3, 0}, text("web"), {0, 0}}), "", "web"},
      {"bytes after metadata are ignored",
       concat({{3, 0}, text("web"), {2, 0}, text("md"), text("rest")}), "", "web", text("md")},
      {"metadata longer than frame", concat({{3, 0}, text("web"), {10, 0}, text("meta")}),
       "http-relay metadata length exceeds frame"},
      {"bad utf-8 checked before metadata", concat({{1, 0}, {0xFF}, {10, 0}}),
       "http-relay service_id not utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_open_frame(c.data);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().display(), c.error);
      // Skips the success checks, which would read a value that a failed parse does not hold.
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(parsed->service_id, c.service_id);
    EXPECT_EQ(parsed->metadata, c.metadata);
  }
}

}  // namespace
}  // namespace vorel::tunnel
