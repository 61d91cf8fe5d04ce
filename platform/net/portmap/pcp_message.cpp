#include "platform/net/portmap/pcp_message.h"

#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/base/byte_codec.h"
#include "platform/base/try.h"

namespace vorel::net::pcp {
namespace {

using byte_codec::put_bytes;
using byte_codec::put_uint;
using Reader = byte_codec::Reader<std::endian::big>;

constexpr uint8_t kOpcodeMap = 1;
constexpr uint8_t kResponseBit = 0x80;
constexpr uint8_t kUdp = 17;
constexpr size_t kMessageSize = 24 + 36;  // the common header, then MAP's part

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

// The MAP part of a granted response: the nonce, the protocol and internal port it answers
// for, and the external address and port.
Result<SocketAddr> granted_address(Reader& in, const Nonce& nonce, uint16_t internal_port) {
  VOREL_TRY(const Nonce answered, in.array<12>());
  VOREL_TRY(const uint8_t protocol, in.u8());
  VOREL_TRY(const auto reserved, in.array<3>());
  (void)reserved;
  VOREL_TRY(const uint16_t port, in.u16());
  VOREL_TRY(const uint16_t external_port, in.u16());
  VOREL_TRY(const auto external, in.array<16>());
  if (answered != nonce || protocol != kUdp || port != internal_port) {
    return fail(Error::protocol("PCP: a response to another request"));
  }
  return SocketAddr::from_ip(external, external_port).unmapped();
}

}  // namespace

std::vector<uint8_t> encode_map_request(const MapRequest& request) {
  std::vector<uint8_t> out;
  out.reserve(kMessageSize);
  out.push_back(kVersion);
  out.push_back(kOpcodeMap);
  put_uint<std::endian::big>(out, uint16_t{0});
  put_uint<std::endian::big>(out, uint32_t(std::clamp<int64_t>(request.lifetime.count(), 0, UINT32_MAX)));
  put_bytes(out, address_bytes(request.client));
  put_bytes(out, request.nonce);
  out.push_back(kUdp);
  out.insert(out.end(), 3, 0);
  put_uint<std::endian::big>(out, request.internal_port);
  put_uint<std::endian::big>(out, uint16_t(request.suggested.length ? request.suggested.port() : 0));
  put_bytes(out, address_bytes(request.suggested));
  return out;
}

Result<MapResponse> decode_map_response(std::span<const uint8_t> datagram, const Nonce& nonce,
                                        uint16_t internal_port) {
  Reader in(datagram, "PCP", "short response");
  VOREL_TRY(const uint8_t version, in.u8());
  VOREL_TRY(const uint8_t opcode, in.u8());
  // A NAT-PMP gateway answers a version it does not speak in its own.
  if (version != kVersion) return MapResponse{kResultUnsupportedVersion, {}, {}};
  if (opcode != (kResponseBit | kOpcodeMap)) return fail(Error::protocol("PCP: not a MAP response"));
  VOREL_TRY(const uint8_t reserved, in.u8());
  (void)reserved;
  VOREL_TRY(const uint8_t result, in.u8());
  VOREL_TRY(const uint32_t lifetime, in.u32());
  MapResponse response{result, std::chrono::seconds(lifetime), {}};
  // An error response may come without the opcode's part; a granted one must have it.
  if (result != 0) return response;
  VOREL_TRY(const auto epoch_and_reserved, in.array<16>());
  (void)epoch_and_reserved;
  VOREL_TRY(response.external, granted_address(in, nonce, internal_port));
  return response;
}

}  // namespace vorel::net::pcp
