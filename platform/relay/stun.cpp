/*
 * Builds and parses the STUN Binding messages with which a client learns the address a server saw
 * it send from. The client encodes a request under a transaction id; the server extracts that id
 * and echoes it in a response carrying the XOR-masked address, which the client accepts only under
 * the same id. Both parsers pass the datagram through one header check before reading further.
 * Malformed input yields nullopt, and no state is kept between calls.
 */
#include "platform/relay/stun.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <bit>
#include <cstring>

#include "platform/base/byte_codec.h"

namespace vorel::relay {
namespace {

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr uint16_t kXorMappedAddress = 0x0020;
constexpr size_t kHeaderSize = 20;
constexpr uint8_t kFamilyV4 = 0x01;
constexpr uint8_t kFamilyV6 = 0x02;

// Neither read helper checks bounds, so callers must first establish that the bytes from `at`
// exist.
uint16_t read_u16(std::span<const uint8_t> in, size_t at) {
  return static_cast<uint16_t>((in[at] << 8) | in[at + 1]);
}

uint32_t read_u32(std::span<const uint8_t> in, size_t at) {
  // Each byte is widened before its shift: promoted to a signed int instead, a top byte of 0x80 or
  // more would reach the sign bit.
  return (uint32_t{in[at]} << 24) | (uint32_t{in[at + 1]} << 16) | (uint32_t{in[at + 2]} << 8) |
         uint32_t{in[at + 3]};
}

std::vector<uint8_t> header(uint16_t type, uint16_t length, const StunTransactionId& transaction) {
  std::vector<uint8_t> out;
  // `length` counts only the attributes, so the reservation adds the header and leaves room for
  // the caller to append them.
  out.reserve(kHeaderSize + length);
  byte_codec::put_uint<std::endian::big>(out, type);
  byte_codec::put_uint<std::endian::big>(out, length);
  byte_codec::put_uint<std::endian::big>(out, kMagicCookie);
  byte_codec::put_bytes(out, transaction);
  return out;
}

// The header of a STUN message of `type`: the two top bits zero, the cookie, and a length that
// covers exactly the attributes that follow, in whole 4-byte words.
bool header_matches(std::span<const uint8_t> datagram, uint16_t type) {
  if (datagram.size() < kHeaderSize) return false;
  if (read_u16(datagram, 0) != type) return false;
  const uint16_t length = read_u16(datagram, 2);
  // A 32-byte datagram must announce 12; trailing bytes are refused as well as truncation.
  if (length % 4 != 0 || length != datagram.size() - kHeaderSize) return false;
  return read_u32(datagram, 4) == kMagicCookie;
}

// The XOR mask of the address bytes: the cookie, then (for IPv6) the transaction id.
std::array<uint8_t, 16> address_mask(const StunTransactionId& transaction) {
  std::array<uint8_t, 16> mask{};
  mask[0] = kMagicCookie >> 24;
  mask[1] = (kMagicCookie >> 16) & 0xff;
  mask[2] = (kMagicCookie >> 8) & 0xff;
  mask[3] = kMagicCookie & 0xff;
  std::memcpy(mask.data() + 4, transaction.data(), transaction.size());
  return mask;
}

std::optional<net::SocketAddr> decode_xor_address(std::span<const uint8_t> value,
                                                  const StunTransactionId& transaction) {
  if (value.size() < 4) return std::nullopt;
  const uint8_t family = value[1];
  // The port is masked with the cookie's upper half, 0x2112: port 4433 (0x1151) travels as 0x3043,
  // and the same XOR restores it.
  const uint16_t port = read_u16(value, 2) ^ static_cast<uint16_t>(kMagicCookie >> 16);
  const auto mask = address_mask(transaction);
  // An unknown family gets size 0 and is refused below; otherwise the value must be exactly 8 or
  // 20 bytes.
  const size_t size = family == kFamilyV4 ? 4 : family == kFamilyV6 ? 16 : 0;
  if (size == 0 || value.size() != 4 + size) return std::nullopt;
  std::array<uint8_t, 16> ip{};
  for (size_t i = 0; i < size; ++i) ip[i] = value[4 + i] ^ mask[i];
  return net::SocketAddr::from_ip(std::span(ip).first(size), port);
}

}  // namespace

std::vector<uint8_t> stun_binding_request(const StunTransactionId& transaction) {
  return header(kBindingRequest, 0, transaction);
}

std::optional<StunTransactionId> parse_stun_binding_request(std::span<const uint8_t> datagram) {
  if (!header_matches(datagram, kBindingRequest)) return std::nullopt;
  StunTransactionId transaction;
  std::memcpy(transaction.data(), datagram.data() + 8, transaction.size());
  return transaction;
}

std::vector<uint8_t> stun_binding_response(const StunTransactionId& transaction,
                                           const net::SocketAddr& mapped) {
  const bool v6 = mapped.is_v6();
  // Four bytes of zero, family and port, then 4 or 16 of address. Both sizes are multiples of
  // four, so the attribute needs no padding.
  const uint16_t value_size = v6 ? 20 : 8;
  std::vector<uint8_t> out = header(kBindingSuccess, 4 + value_size, transaction);
  byte_codec::put_uint<std::endian::big>(out, kXorMappedAddress);
  byte_codec::put_uint<std::endian::big>(out, value_size);
  out.push_back(0);
  out.push_back(v6 ? kFamilyV6 : kFamilyV4);
  byte_codec::put_uint<std::endian::big>(
      out, static_cast<uint16_t>(mapped.port() ^ static_cast<uint16_t>(kMagicCookie >> 16)));
  const auto mask = address_mask(transaction);
  // Socket structures hold addresses in network byte order, so the bytes are masked as they lie,
  // without swapping.
  const uint8_t* address =
      v6 ? reinterpret_cast<const uint8_t*>(
               &reinterpret_cast<const sockaddr_in6*>(&mapped.storage)->sin6_addr)
         : reinterpret_cast<const uint8_t*>(
               &reinterpret_cast<const sockaddr_in*>(&mapped.storage)->sin_addr);
  for (size_t i = 0; i < size_t{value_size} - 4; ++i) out.push_back(address[i] ^ mask[i]);
  return out;
}

std::optional<net::SocketAddr> parse_stun_binding_response(std::span<const uint8_t> datagram,
                                                           const StunTransactionId& transaction) {
  if (!header_matches(datagram, kBindingSuccess)) return std::nullopt;
  if (std::memcmp(datagram.data() + 8, transaction.data(), transaction.size()) != 0) {
    return std::nullopt;
  }
  size_t at = kHeaderSize;
  // `at` never passes the end, because each attribute is checked to fit before it is skipped; the
  // unsigned subtraction therefore cannot wrap.
  while (datagram.size() - at >= 4) {
    const uint16_t type = read_u16(datagram, at);
    const uint16_t length = read_u16(datagram, at + 2);
    // Values are padded to four bytes, so a length of 5 occupies 8. Computing in size_t keeps
    // 65535 from wrapping to 0.
    const size_t padded = (size_t{length} + 3) & ~size_t{3};
    if (padded > datagram.size() - at - 4) return std::nullopt;
    if (type == kXorMappedAddress) {
      // The first such attribute decides the result, even when it fails to decode; others before
      // it are skipped. The value is passed without its padding, since the decoder demands an
      // exact size.
      return decode_xor_address(datagram.subspan(at + 4, length), transaction);
    }
    at += 4 + padded;
  }
  return std::nullopt;
}

}  // namespace vorel::relay
