// Blob tickets and their base32: the alphabet's fixed vectors, round trips, and text a user may
// paste that must be refused before it is trusted.
#include "platform/blobs/ticket.h"

#include <gtest/gtest.h>

#include "platform/base/base32.h"

namespace vorel::blobs {
namespace {

using Bytes = std::vector<uint8_t>;

// Checks base32 and the ticket text built on it in both directions. Known inputs are encoded and
// decoded back, and malformed text must be refused. sample makes tickets with recognisable bytes
// for the round trips, while the parser tests assemble raw bytes themselves to get past the
// encoder's own checks.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The text is lowercase and unpadded. The byte of "f" is 01100110, split into 01100 (m) and 110
// filled with zeros to 11000 (y).
TEST(Base32, KnownVectorsRoundTrip) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},         {"f", "my"},          {"fo", "mzxq"},           {"foo", "mzxw6"},
      {"foob", "mzxw6yq"}, {"fooba", "mzxw6ytb"}, {"foobar", "mzxw6ytboi"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base32_encode(bytes_of(plain)), encoded);
    EXPECT_EQ(*base32_decode(encoded), bytes_of(plain)) << encoded;
  }
}

// One, three or six characters leave five or more bits over, which no encoder output does. "mz"
// and "mzxr" have good lengths but nonzero leftover bits; accepting them would give one byte
// string two spellings, next to "my" and "mzxq".
TEST(Base32, RefusesMalformed) {
  for (const std::string text : {"m", "mzx", "mzxw6y", "MZXW6", "mzxw1", "mzxw=", "mz", "mzxr"}) {
    EXPECT_FALSE(base32_decode(text)) << text;
  }
}

// The hash counts up from 0 and the address from 0xa0, so swapped or shifted bytes break equality.
// The cast wraps the address to 0 at index 96.
BlobTicket sample(BlobFormat format, size_t address_size) {
  BlobTicket ticket{format, {}, Bytes(address_size)};
  for (size_t i = 0; i < ticket.hash.size(); ++i) ticket.hash[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < address_size; ++i) ticket.address[i] = static_cast<uint8_t>(0xa0 + i);
  return ticket;
}

TEST(BlobTicket, KnownText) {
  BlobTicket ticket{BlobFormat::kHashSeq, {}, Bytes{0xff}};
  // This comparison pins the layout: version, format, 32 hash bytes, address. It uses
  // base32_encode on both sides, so the literal text below is needed to pin the characters too.
  // There the final 0xff gives h (00111) and 7 (11111).
  EXPECT_EQ(*blob_ticket_to_string(ticket),
            "blob" + base32_encode(Bytes{1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                         0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff}));
  EXPECT_EQ(*blob_ticket_to_string(ticket),
            "blobaeaqaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaah7");
}

TEST(BlobTicket, RoundTrips) {
  for (const auto format : {BlobFormat::kRaw, BlobFormat::kHashSeq}) {
    // With 34 bytes in front, addresses of 1, 33 and 34 bytes make 35, 67 and 68 bytes, which
    // leave 0, 4 and 1 filler bits in base32.
    for (const size_t address_size : {size_t{1}, size_t{33}, size_t{34}, kMaxTicketAddress}) {
      const BlobTicket ticket = sample(format, address_size);
      const auto text = blob_ticket_to_string(ticket);
      ASSERT_TRUE(text) << text.error().message();
      const auto back = parse_blob_ticket(*text);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, ticket);
    }
  }
}

TEST(BlobTicket, EncoderRefusesAddressesNoTicketCarries) {
  EXPECT_FALSE(blob_ticket_to_string(sample(BlobFormat::kRaw, 0)));
  EXPECT_FALSE(blob_ticket_to_string(sample(BlobFormat::kRaw, kMaxTicketAddress + 1)));
}

TEST(BlobTicket, ParseRefusesMalformed) {
  // Builds the text without blob_ticket_to_string, which would refuse the bad address sizes.
  // resize fills only the added bytes, so version and format stay as given.
  const auto with_header = [](uint8_t version, uint8_t format, size_t address_size) {
    Bytes bytes{version, format};
    bytes.resize(2 + 32 + address_size, 0x11);
    return "blob" + base32_encode(bytes);
  };
  // 74 bytes become 119 characters after the prefix. Dropping one leaves 118, a length that base32
  // of whole bytes cannot have.
  const std::string valid = *blob_ticket_to_string(sample(BlobFormat::kRaw, 40));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"prefix only", "blob"},
      {"wrong prefix", "blab" + valid.substr(4)},
      {"uppercase prefix", "BLOB" + valid.substr(4)},
      {"uppercase body", "blob" + std::string(valid.size() - 4, 'A')},
      {"padding", valid + "===="},
      {"whitespace", valid + " "},
      {"cut mid byte", valid.substr(0, valid.size() - 1)},
      {"version 0", with_header(0, 0, 40)},
      {"version 2", with_header(2, 0, 40)},
      {"format 2", with_header(1, 2, 40)},
      {"no address", with_header(1, 0, 0)},
      {"truncated hash", "blob" + base32_encode(Bytes(20, 1))},
      {"longer than any ticket", with_header(1, 0, kMaxTicketAddress + 1)},
      {"megabyte of text", "blob" + std::string(1 << 20, 'a')},
  };
  for (const auto& [name, text] : cases) {
    const auto parsed = parse_blob_ticket(text);
    EXPECT_FALSE(parsed) << name;
    if (!parsed) {
      // Whichever check refuses the text, the caller sees the same kind of error.
      EXPECT_EQ(parsed.error().kind(), ErrorKind::kInvalidArgument) << name;
    }
  }
}

}  // namespace
}  // namespace vorel::blobs
