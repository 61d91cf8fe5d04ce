#include "platform/net/portmap/pcp_message.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace vorel::net::pcp {
namespace {

constexpr uint8_t kOpcodeMap = 1;
constexpr uint8_t kResponseBit = 0x80;
constexpr uint8_t kUdp = 17;
constexpr size_t kHeaderSize = 24;
constexpr size_t kMapSize = 36;

// An address as PCP writes it: 16 bytes, IPv4 as ::ffff:a.b.c.d; an unset one as that of
// 0.0.0.0, which asks for any.
std::array<uint8_t, 16> address_bytes(const SocketAddr& addr) {
  std::array<uint8_t, 16> out{};
  if (addr.length == 0) {
    out[10] = out[11] = 0xff;
    return out;
  }
  const SocketAddr mapped = addr.v4_mapped();
  std::memcpy(out.data(), &reinterpret_cast<const sockaddr_in6*>(mapped.raw())->sin6_addr, 16);
  return out;
}

SocketAddr address_of(std::span<const uint8_t> bytes, uint16_t port) {
  SocketAddr addr;
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr.storage);
  v6->sin6_family = AF_INET6;
  std::memcpy(&v6->sin6_addr, bytes.data(), 16);
  v6->sin6_port = htons(port);
  addr.length = sizeof(sockaddr_in6);
  return addr.unmapped();
}

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

uint16_t get16(std::span<const uint8_t> in, size_t at) {
  return uint16_t(in[at] << 8 | in[at + 1]);
}

uint32_t get32(std::span<const uint8_t> in, size_t at) {
  return uint32_t(in[at]) << 24 | uint32_t(in[at + 1]) << 16 | uint32_t(in[at + 2]) << 8 | in[at + 3];
}

}  // namespace

std::vector<uint8_t> encode_map_request(const MapRequest& request) {
  std::vector<uint8_t> out;
  out.reserve(kHeaderSize + kMapSize);
  out.push_back(kVersion);
  out.push_back(kOpcodeMap);
  put16(out, 0);
  put32(out, uint32_t(std::clamp<int64_t>(request.lifetime.count(), 0, UINT32_MAX)));
  const auto client = address_bytes(request.client);
  out.insert(out.end(), client.begin(), client.end());
  out.insert(out.end(), request.nonce.begin(), request.nonce.end());
  out.push_back(kUdp);
  out.insert(out.end(), 3, 0);
  put16(out, request.internal_port);
  put16(out, request.suggested.length ? request.suggested.port() : 0);
  const auto suggested = address_bytes(request.suggested);
  out.insert(out.end(), suggested.begin(), suggested.end());
  return out;
}

Result<MapResponse> decode_map_response(std::span<const uint8_t> datagram, const Nonce& nonce,
                                        uint16_t internal_port) {
  // A NAT-PMP gateway's answer to a version it does not speak: its version, then an opcode
  // and a 16-bit result code.
  if (datagram.size() >= 4 && datagram[0] != kVersion) {
    return MapResponse{kResultUnsupportedVersion, {}, {}};
  }
  if (datagram.size() < kHeaderSize) return fail(Error::protocol("PCP: short response"));
  if (datagram[1] != (kResponseBit | kOpcodeMap)) {
    return fail(Error::protocol("PCP: not a MAP response"));
  }
  MapResponse response;
  response.result = datagram[3];
  response.lifetime = std::chrono::seconds(get32(datagram, 4));
  // An error response may come without the opcode's part; a granted one must have it.
  if (response.result != 0) return response;
  if (datagram.size() < kHeaderSize + kMapSize) {
    return fail(Error::protocol("PCP: short MAP response"));
  }
  const auto map = datagram.subspan(kHeaderSize);
  if (!std::equal(nonce.begin(), nonce.end(), map.begin()) || map[12] != kUdp ||
      get16(map, 16) != internal_port) {
    return fail(Error::protocol("PCP: a response to another request"));
  }
  response.external = address_of(map.subspan(20, 16), get16(map, 18));
  return response;
}

}  // namespace vorel::net::pcp
