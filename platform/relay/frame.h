// The relay protocol's frames: what a client and a relay server exchange over one TCP (or TLS)
// connection after the HTTP/1.1 upgrade. Every frame is one type byte, a 4-byte big-endian
// payload length and the payload; the layouts are in relay/README.md.
//
// Values and a decoder without I/O; single-threaded.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace vorel::relay {

using PeerId = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;
using Challenge = std::array<uint8_t, 32>;

// The path of the HTTP upgrade, the protocol name in its Upgrade header, and the path a client
// measures its latency to a relay with (a plain GET answered "204 No Content").
inline constexpr std::string_view kUpgradePath = "/vorel-relay";
inline constexpr std::string_view kUpgradeProtocol = "vorel-relay/1";
inline constexpr std::string_view kProbePath = "/vorel-relay/probe";

inline constexpr size_t kFrameHeaderSize = 5;
// The largest datagram a relay carries (a UDP payload's limit), and the largest frame payload:
// a datagram behind a peer id.
inline constexpr size_t kMaxDatagram = 65535;
inline constexpr size_t kMaxFramePayload = 32 + kMaxDatagram;

enum class FrameType : uint8_t {
  kChallenge = 0x01,     // S->C: challenge[32]
  kClientAuth = 0x02,    // C->S: id[32] signature[64] over auth_message(challenge)
  kServerReady = 0x03,   // S->C: udp_probe_port u16 (0: none), observed address text "ip:port"
  kSendPacket = 0x04,    // C->S: destination id[32], datagram (1..kMaxDatagram bytes)
  kRecvPacket = 0x05,    // S->C: source id[32], datagram
  kPeerGone = 0x06,      // S->C: id[32]: that destination is not connected to this relay
  kPing = 0x07,          // either way: 8 opaque bytes, answered by a Pong with the same bytes
  kPong = 0x08,          // either way: the 8 bytes of the Ping it answers
  kPublish = 0x09,       // C->S: an encoded AddressRecord of the client's own id
  kPublishResult = 0x0A, // S->C: status u8 (0 stored, 1 refused), reason text
  kLookup = 0x0B,        // C->S: request u32, id[32]
  kLookupResult = 0x0C,  // S->C: request u32, then an encoded AddressRecord or nothing
  kClosing = 0x0D,       // S->C: reason text; the server closes the connection after it
};

struct Frame {
  FrameType type;
  std::vector<uint8_t> payload;
};

// The header and payload of one frame, ready to write.
std::vector<uint8_t> encode_frame(FrameType type, std::span<const uint8_t> payload);
// The same with a peer id in front of the payload (SendPacket, RecvPacket), in one allocation.
std::vector<uint8_t> encode_packet_frame(FrameType type, const PeerId& peer,
                                         std::span<const uint8_t> datagram);

// What an authenticating client signs: "vorel-relay/1 challenge" followed by the challenge.
std::vector<uint8_t> auth_message(const Challenge& challenge);

// Cuts a byte stream into frames. A frame whose announced length exceeds `max_payload`, or whose
// type is unknown, is an error (kProtocol) before any of its payload is buffered, and the
// decoder then refuses everything after it.
class FrameDecoder {
 public:
  explicit FrameDecoder(size_t max_payload = kMaxFramePayload) : max_payload_(max_payload) {}

  // Takes bytes; complete frames queue up for next(). Buffers at most one partial frame.
  Status feed(std::span<const uint8_t> bytes);
  std::optional<Frame> next();
  // Bytes held of a frame not yet complete.
  size_t buffered() const { return partial_.size(); }

 private:
  size_t max_payload_;
  std::vector<uint8_t> partial_;
  std::deque<Frame> ready_;
  bool failed_ = false;
};

// Payload layouts of the frames that carry more than bytes.
struct ServerReady {
  uint16_t udp_probe_port = 0;
  std::string observed_addr;  // "ip:port" as the server sees the client's TCP connection
};
std::vector<uint8_t> encode_server_ready(const ServerReady& ready);
Result<ServerReady> decode_server_ready(std::span<const uint8_t> payload);

struct ClientAuth {
  PeerId id{};
  Signature signature{};
};
std::vector<uint8_t> encode_client_auth(const ClientAuth& auth);
Result<ClientAuth> decode_client_auth(std::span<const uint8_t> payload);

}  // namespace vorel::relay
