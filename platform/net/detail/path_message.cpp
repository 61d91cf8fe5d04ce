#include "platform/net/detail/path_message.h"

#include <netinet/in.h>
#include <sodium.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/base/byte_codec.h"

namespace vorel::net::detail {
namespace {

constexpr size_t kHeader = 20;
constexpr size_t kTagSize = 8;
constexpr size_t kMacSize = 16;
constexpr uint8_t kMagicCookie[4] = {0x21, 0x12, 0xA4, 0x42};
constexpr uint8_t kFamilyV4 = 4, kFamilyV6 = 6;
// Call me's flags.
constexpr uint8_t kWantsReply = 1, kHasVaryingMapping = 2;

void put16(std::vector<uint8_t>& out, uint16_t value) {
  byte_codec::put_uint<std::endian::big>(out, value);
}

uint16_t get16(const uint8_t* at) { return uint16_t(at[0] << 8 | at[1]); }

void put_address(std::vector<uint8_t>& out, const SocketAddr& addr) {
  if (addr.is_v6()) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(addr.raw());
    out.push_back(kFamilyV6);
    put16(out, addr.port());
    out.insert(out.end(), v6->sin6_addr.s6_addr, v6->sin6_addr.s6_addr + 16);
  } else {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(addr.raw());
    const auto* bytes = reinterpret_cast<const uint8_t*>(&v4->sin_addr.s_addr);
    out.push_back(kFamilyV4);
    put16(out, addr.port());
    out.insert(out.end(), bytes, bytes + 4);
  }
}

// Reads one address at `body[at]`, advancing `at`; nullopt when it does not fit or parse.
std::optional<SocketAddr> get_address(std::span<const uint8_t> body, size_t& at) {
  if (at + 3 > body.size()) return std::nullopt;
  const uint8_t family = body[at];
  const uint16_t port = get16(&body[at + 1]);
  const size_t size = family == kFamilyV4 ? 4 : family == kFamilyV6 ? 16 : 0;
  if (size == 0 || at + 3 + size > body.size()) return std::nullopt;
  const SocketAddr addr = SocketAddr::from_ip(body.subspan(at + 3, size), port);
  at += 3 + size;
  return addr;
}

std::array<uint8_t, kMacSize> mac_of(const PathSecret& secret, bool from_client,
                                     std::span<const uint8_t> signed_part) {
  const uint8_t role = from_client ? 'c' : 's';
  crypto_generichash_state state;
  crypto_generichash_init(&state, secret.key.data(), secret.key.size(), kMacSize);
  crypto_generichash_update(&state, &role, 1);
  crypto_generichash_update(&state, signed_part.data(), signed_part.size());
  std::array<uint8_t, kMacSize> mac;
  crypto_generichash_final(&state, mac.data(), mac.size());
  return mac;
}

bool known_kind(uint16_t type) {
  return type == uint16_t(PathMessageKind::kCallMe) || type == uint16_t(PathMessageKind::kProbe) ||
         type == uint16_t(PathMessageKind::kAnswer);
}

}  // namespace

PathSecret PathSecret::from_key(const std::array<uint8_t, 32>& key) {
  PathSecret secret;
  secret.key = key;
  static constexpr uint8_t kTagLabel[] = "vorel path tag";
  crypto_generichash(secret.tag.data(), secret.tag.size(), kTagLabel, sizeof kTagLabel - 1,
                     key.data(), key.size());
  return secret;
}

std::vector<uint8_t> encode_path_message(const PathSecret& secret, bool from_client,
                                         const PathMessage& message) {
  std::vector<uint8_t> out;
  put16(out, uint16_t(message.kind));
  put16(out, 0);  // body length, filled in below
  out.insert(out.end(), std::begin(kMagicCookie), std::end(kMagicCookie));
  out.insert(out.end(), message.transaction.begin(), message.transaction.end());
  out.insert(out.end(), secret.tag.begin(), secret.tag.end());
  if (message.kind == PathMessageKind::kCallMe) {
    const size_t count = std::min(message.candidates.size(), kMostCandidates);
    out.push_back(uint8_t((message.wants_reply ? kWantsReply : 0) |
                          (message.varying_mapping ? kHasVaryingMapping : 0)));
    out.push_back(uint8_t(count));
    for (size_t i = 0; i < count; ++i) put_address(out, message.candidates[i]);
    if (message.varying_mapping) put_address(out, *message.varying_mapping);
  } else if (message.kind == PathMessageKind::kAnswer && message.observed) {
    put_address(out, *message.observed);
  }
  const size_t body = out.size() - kHeader + kMacSize;
  out[2] = uint8_t(body >> 8);
  out[3] = uint8_t(body);
  const auto mac = mac_of(secret, from_client, out);
  out.insert(out.end(), mac.begin(), mac.end());
  return out;
}

std::optional<PathTag> path_message_tag(std::span<const uint8_t> datagram) {
  if (datagram.size() < kHeader + kTagSize + kMacSize) return std::nullopt;
  if (!known_kind(get16(datagram.data())) || get16(&datagram[2]) != datagram.size() - kHeader) {
    return std::nullopt;
  }
  if (!std::equal(std::begin(kMagicCookie), std::end(kMagicCookie), datagram.begin() + 4)) {
    return std::nullopt;
  }
  PathTag tag;
  std::copy_n(datagram.begin() + kHeader, kTagSize, tag.begin());
  return tag;
}

std::optional<PathMessage> decode_path_message(const PathSecret& secret, bool from_client,
                                               std::span<const uint8_t> datagram) {
  auto tag = path_message_tag(datagram);
  if (!tag || *tag != secret.tag) return std::nullopt;
  const auto signed_part = datagram.first(datagram.size() - kMacSize);
  const auto mac = mac_of(secret, from_client, signed_part);
  if (sodium_memcmp(mac.data(), datagram.data() + signed_part.size(), kMacSize) != 0) {
    return std::nullopt;
  }
  PathMessage message;
  message.kind = PathMessageKind(get16(datagram.data()));
  std::copy_n(datagram.begin() + 8, message.transaction.size(), message.transaction.begin());
  const auto body = signed_part.subspan(kHeader + kTagSize);
  size_t at = 0;
  if (message.kind == PathMessageKind::kCallMe) {
    if (body.size() < 2 || body[1] > kMostCandidates) return std::nullopt;
    message.wants_reply = body[0] & kWantsReply;
    at = 2;
    for (size_t i = 0; i < body[1]; ++i) {
      auto addr = get_address(body, at);
      if (!addr) return std::nullopt;
      message.candidates.push_back(*addr);
    }
    if (body[0] & kHasVaryingMapping) {
      message.varying_mapping = get_address(body, at);
      if (!message.varying_mapping) return std::nullopt;
    }
  } else if (message.kind == PathMessageKind::kAnswer) {
    message.observed = get_address(body, at);
    if (!message.observed) return std::nullopt;
  }
  if (at != body.size()) return std::nullopt;
  return message;
}

}  // namespace vorel::net::detail
