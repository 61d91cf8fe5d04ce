/*
 * Wraps ngtcp2's header parsing and reset writing, turning each library failure into nullopt or
 * false. The endpoint looks up the destination_cid key first; only on a miss does it try the
 * datagram as an Initial (long header) or answer it with a reset.
 */
#include "platform/net/detail/packet_header.h"

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

#include <algorithm>

namespace vorel::net::detail {

std::optional<std::string> destination_cid(std::span<const uint8_t> datagram) {
  if (datagram.empty()) return std::nullopt;  // the library asserts on an empty one
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), kCidLength) != 0) {
    return std::nullopt;
  }
  // Built from pointer and length, since an ID may contain zero bytes; the copy keeps the key
  // valid after the receive buffer is reused.
  return std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
}

bool is_acceptable_initial(std::span<const uint8_t> datagram) {
  if (datagram.empty()) return false;
  ngtcp2_pkt_hd header;
  return ngtcp2_accept(&header, datagram.data(), datagram.size()) == 0;
}

std::optional<std::vector<uint8_t>> stateless_reset_reply(std::span<const uint8_t> provoking,
                                                          const ResetSecret& secret) {
  constexpr size_t kMinResetLength = 41;
  if (provoking.size() <= kMinResetLength) return std::nullopt;
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, provoking.data(), provoking.size(), kCidLength) != 0) {
    return std::nullopt;
  }
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
  uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), &cid) !=
      0) {
    return std::nullopt;
  }
  // One byte below the provoking packet, capped at 57: 42 bytes give 41, 1200 give 57. The cap
  // also bounds the random part at 57 - 16 - 1 = 40 bytes, within the 64-byte array.
  const size_t size = std::min<size_t>(provoking.size() - 1, kMinResetLength + 16);
  uint8_t random[64];
  randombytes_buf(random, sizeof random);
  std::vector<uint8_t> packet(size);
  auto n = ngtcp2_pkt_write_stateless_reset(packet.data(), size, token, random,
                                            size - NGTCP2_STATELESS_RESET_TOKENLEN - 1);
  if (n <= 0) return std::nullopt;
  packet.resize(size_t(n));
  return packet;
}

}  // namespace vorel::net::detail
