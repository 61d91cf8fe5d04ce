/*
 * Turns a capability and its peers' addresses into ticket text and back. Encoding collects the
 * fields in one byte vector, then writes it as base32 behind the prefix. Decoding reads the same
 * fields in the same order, checks each before it is used, and accepts the text only if no byte is
 * left over. The two functions must therefore change together.
 */
#include "core/src/lib/docs_service/doc_ticket.h"

#include <bit>

#include "platform/base/byte_codec.h"
#include "platform/base/base32.h"
#include "platform/crypto/ed25519.h"

namespace vorel::docs_service {

namespace {

constexpr std::string_view kPrefix = "doc";
constexpr uint8_t kVersion = 1;
// Room for a node's id and a handful of direct addresses.
constexpr size_t kMaxCardSize = 256;

std::unexpected<Error> bad_ticket(const std::string& what) {
  return fail(Error::invalid_argument("invalid doc ticket: " + what));
}

}  // namespace

// A write capability carries an ed25519 secret whose public key is the namespace id, so a writer
// can derive the id, but a reader cannot get from the id to the secret.
std::array<uint8_t, 32> DocCapability::namespace_id() const {
  return kind == Kind::kWrite ? crypto::ed25519_public_from_secret(material) : material;
}

Result<std::string> encode_doc_ticket(const DocCapability& capability,
                                      const std::vector<endpoint::CoreNodeAddr>& peers) {
  // 16 peers pass and 17 fail. The check also guarantees that the count fits the single byte it is
  // narrowed to below.
  if (peers.size() > kMaxTicketPeers) {
    return fail(Error::invalid_argument("a doc ticket names at most " +
                                        std::to_string(kMaxTicketPeers) + " peers"));
  }
  // Without peers the ticket is 1 + 1 + 32 + 1 = 35 bytes, or 280 bits: 56 base32 characters after
  // the prefix, 59 in all.
  std::vector<uint8_t> bytes{kVersion, static_cast<uint8_t>(capability.kind)};
  bytes.insert(bytes.end(), capability.material.begin(), capability.material.end());
  bytes.push_back(static_cast<uint8_t>(peers.size()));
  for (const auto& peer : peers) {
    auto card = endpoint::encode_address_card(peer, kMaxCardSize);
    if (!card) return fail(card.error());
    // kMaxCardSize is 256, one more than a byte can hold, hence two bytes for the length: 256 is
    // written as 01 00.
    byte_codec::put_uint<std::endian::big>(bytes, static_cast<uint16_t>(card->size()));
    bytes.insert(bytes.end(), card->begin(), card->end());
  }
  return std::string(kPrefix) + base32_encode(bytes);
}

Result<DocTicket> decode_doc_ticket(std::string_view text) {
  if (!text.starts_with(kPrefix)) return bad_ticket("it does not start with \"doc\"");
  auto bytes = base32_decode(text.substr(kPrefix.size()));
  if (!bytes) return bad_ticket(bytes.error().message());
  byte_codec::Reader<std::endian::big> in(*bytes, "invalid doc ticket", "truncated");
  auto version = in.u8();
  if (!version) return fail(Error::invalid_argument(version.error().message()));
  // Tested before anything else is read, so a ticket of another version is reported as such and
  // not as truncated or malformed.
  if (*version != kVersion) return bad_ticket("unknown version " + std::to_string(*version));
  auto kind = in.u8();
  auto material = in.array<32>();
  auto count = in.u8();
  if (!kind || !material || !count) return bad_ticket("truncated");
  // Must precede the cast to the enum below, which would accept any byte.
  if (*kind > 1) return bad_ticket("unknown capability kind " + std::to_string(*kind));
  if (*count > kMaxTicketPeers) return bad_ticket("too many peers");
  DocTicket ticket{{static_cast<DocCapability::Kind>(*kind), *material}, {}};
  for (uint8_t i = 0; i < *count; ++i) {
    auto length = in.u16();
    if (!length || *length > kMaxCardSize) return bad_ticket("malformed peer address");
    auto card_bytes = in.bytes(*length);
    if (!card_bytes) return bad_ticket("truncated");
    auto card = endpoint::decode_address_card(*card_bytes);
    if (!card) return bad_ticket(card.error().message());
    ticket.peers.push_back(std::move(*card));
  }
  // A count lower than the number of cards present ends up here: with a count of 1 and two cards,
  // the second card is left unread and the ticket is refused.
  if (!in.done()) return bad_ticket("trailing bytes");
  return ticket;
}

}  // namespace vorel::docs_service
