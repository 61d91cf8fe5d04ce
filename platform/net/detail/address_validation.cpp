/*
 * Parses a client's opening packet with ngtcp2, then either checks the Retry token in it or writes
 * the Retry packet that hands one out. Nothing is stored between the two steps: whatever
 * retry_reply seals into a token has to match what check_initial_token later takes from the next
 * Initial. Both must therefore be given the same secret and clocks that agree, and the client must
 * come back from the same address with the same version.
 */
#include "platform/net/detail/address_validation.h"

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "platform/net/detail/packet_header.h"
#include "platform/net/detail/random_cid.h"

namespace vorel::net::detail {
namespace {

std::vector<uint8_t> cid_bytes(const ngtcp2_cid& cid) {
  return std::vector<uint8_t>(cid.data, cid.data + cid.datalen);
}

}  // namespace

InitialToken check_initial_token(std::span<const uint8_t> initial, const SocketAddr& from,
                                 const TokenSecret& secret, Timestamp now) {
  ngtcp2_pkt_hd header;
  if (initial.empty() || ngtcp2_accept(&header, initial.data(), initial.size()) != 0) {
    return {TokenCheck::kInvalid, {}};
  }
  // The length test must come first, since an empty token has no first byte to read.
  if (header.token.len == 0 || header.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    return {TokenCheck::kAbsent, {}};
  }
  ngtcp2_cid original;
  // The client addresses its second Initial to the ID our Retry gave, so header.dcid must equal
  // the one sealed in. On success the client's first destination ID comes out in original.
  if (ngtcp2_crypto_verify_retry_token(&original, header.token.base, header.token.len,
                                       secret.data(), secret.size(), header.version, from.raw(),
                                       from.length, &header.dcid, kRetryTokenLifetime, now) != 0) {
    return {TokenCheck::kInvalid, {}};
  }
  // The header's token points into the packet buffer, so the bytes are copied to outlive it.
  return {TokenCheck::kValid,
          {cid_bytes(original), cid_bytes(header.dcid),
           std::vector<uint8_t>(header.token.base, header.token.base + header.token.len)}};
}

std::optional<std::vector<uint8_t>> retry_reply(std::span<const uint8_t> initial,
                                                const SocketAddr& from, const TokenSecret& secret,
                                                Timestamp now) {
  ngtcp2_pkt_hd header;
  if (initial.empty() || ngtcp2_accept(&header, initial.data(), initial.size()) != 0) {
    return std::nullopt;
  }
  // The same ID goes into the token and into the packet as its source; if they differed,
  // verification would fail.
  const ngtcp2_cid retry_scid = random_cid(kCidLength);
  uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  const ngtcp2_ssize token_length =
      ngtcp2_crypto_generate_retry_token(token, secret.data(), secret.size(), header.version,
                                         from.raw(), from.length, &retry_scid, &header.dcid, now);
  if (token_length < 0) return std::nullopt;
  std::vector<uint8_t> packet(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  // The client's own source ID becomes the destination. Its original destination ID is not sent in
  // the clear but enters the packet's integrity tag.
  const ngtcp2_ssize length =
      ngtcp2_crypto_write_retry(packet.data(), packet.size(), header.version, &header.scid,
                                &retry_scid, &header.dcid, token, size_t(token_length));
  if (length < 0) return std::nullopt;
  packet.resize(size_t(length));
  return packet;
}

}  // namespace vorel::net::detail
