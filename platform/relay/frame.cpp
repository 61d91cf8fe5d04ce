/*
 * Builds relay frames and cuts an incoming byte stream back into them. The encoders write the
 * five-byte header and then the payload; `FrameDecoder::feed` reverses this for input split at
 * arbitrary points and queues complete frames, which `next` hands out in arrival order. The
 * decoder judges only type and length, so payload contents are left to functions such as
 * `decode_server_ready` and `decode_client_auth`.
 */
#include "platform/relay/frame.h"

#include <algorithm>
#include <bit>

#include "platform/base/byte_codec.h"

namespace vorel::relay {
namespace {

// Differs from the context used for address records, so a signed challenge cannot be reused as a
// signed record.
constexpr std::string_view kAuthContext = "vorel-relay/1 challenge";
// The longest observed address a ServerReady carries: "[v6%scope]:port" fits easily.
constexpr size_t kMaxObservedAddr = 128;

// A range check, which works because the type values run from 0x01 to 0x0D without gaps. A type
// added past `kClosing` is refused until the upper bound here moves too.
bool known_type(uint8_t type) {
  return type >= static_cast<uint8_t>(FrameType::kChallenge) &&
         type <= static_cast<uint8_t>(FrameType::kClosing);
}

// REQUIRES: header.size() >= kFrameHeaderSize.
uint32_t announced_length(const std::vector<uint8_t>& header) {
  // Each byte is widened before shifting; a plain `uint8_t` would promote to signed `int`, which a
  // top byte of 0x80 or more would overflow.
  return (uint32_t{header[1]} << 24) | (uint32_t{header[2]} << 16) | (uint32_t{header[3]} << 8) |
         uint32_t{header[4]};
}

// The size must fit 32 bits. Sixteen would not do: a full datagram behind a peer id is 65567
// bytes, written as 00 01 00 1F.
void put_header(std::vector<uint8_t>& out, FrameType type, size_t payload_size) {
  out.push_back(static_cast<uint8_t>(type));
  byte_codec::put_uint<std::endian::big>(out, static_cast<uint32_t>(payload_size));
}

}  // namespace

std::vector<uint8_t> encode_frame(FrameType type, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  out.reserve(kFrameHeaderSize + payload.size());
  put_header(out, type, payload.size());
  byte_codec::put_bytes(out, payload);
  return out;
}

std::vector<uint8_t> encode_packet_frame(FrameType type, const PeerId& peer,
                                         std::span<const uint8_t> datagram) {
  std::vector<uint8_t> out;
  out.reserve(kFrameHeaderSize + peer.size() + datagram.size());
  put_header(out, type, peer.size() + datagram.size());
  byte_codec::put_bytes(out, peer);
  byte_codec::put_bytes(out, datagram);
  return out;
}

std::vector<uint8_t> auth_message(const Challenge& challenge) {
  std::vector<uint8_t> out(kAuthContext.begin(), kAuthContext.end());
  byte_codec::put_bytes(out, challenge);
  return out;
}

// Bytes pass through `partial_` one frame at a time: the header first, whose type and length are
// judged as soon as they are there, then the payload as it arrives, never more than announced.
Status FrameDecoder::feed(std::span<const uint8_t> bytes) {
  // A refusal is permanent because after a bad header there is no telling where the next frame
  // starts. Frames completed before it remain available from `next`.
  if (failed_) return fail(Error::protocol("relay frame: stream already refused"));
  while (!bytes.empty()) {
    if (partial_.size() < kFrameHeaderSize) {
      const size_t take = std::min(kFrameHeaderSize - partial_.size(), bytes.size());
      partial_.insert(partial_.end(), bytes.begin(), bytes.begin() + take);
      bytes = bytes.subspan(take);
      // At least one byte was just added, so the type can be judged before the length has arrived.
      if (!known_type(partial_[0])) {
        failed_ = true;
        partial_.clear();
        return fail(Error::protocol("relay frame: unknown frame type"));
      }
      // Stopping short of a full header means the input is used up; the next call resumes from
      // `partial_`.
      if (partial_.size() < kFrameHeaderSize) break;
      const uint32_t length = announced_length(partial_);
      if (length > max_payload_) {
        failed_ = true;
        partial_.clear();
        return fail(Error::protocol("relay frame: payload of " + std::to_string(length) +
                                    " bytes exceeds the limit of " +
                                    std::to_string(max_payload_)));
      }
    }
    // Reached with a full header, perhaps from an earlier call. With 8 payload bytes announced and
    // 7 bytes held, 5 + 8 - 7 = 6 are missing; anything beyond those 6 starts the next frame.
    const size_t missing = kFrameHeaderSize + announced_length(partial_) - partial_.size();
    const size_t take = std::min(missing, bytes.size());
    partial_.insert(partial_.end(), bytes.begin(), bytes.begin() + take);
    bytes = bytes.subspan(take);
    // Also true when both are 0, so a frame with an empty payload completes as soon as its header
    // does, even if no input is left.
    if (take == missing) {
      Frame frame{static_cast<FrameType>(partial_[0]),
                  std::vector<uint8_t>(partial_.begin() + kFrameHeaderSize, partial_.end())};
      ready_.push_back(std::move(frame));
      partial_.clear();
    }
  }
  return {};
}

std::optional<Frame> FrameDecoder::next() {
  if (ready_.empty()) return std::nullopt;
  Frame frame = std::move(ready_.front());
  ready_.pop_front();
  return frame;
}

std::vector<uint8_t> encode_server_ready(const ServerReady& ready) {
  std::vector<uint8_t> out;
  out.reserve(2 + ready.observed_addr.size());
  byte_codec::put_uint<std::endian::big>(out, ready.udp_probe_port);
  out.insert(out.end(), ready.observed_addr.begin(), ready.observed_addr.end());
  return out;
}

// The address has no length field: it is whatever follows the port, and must be 1 to 128 bytes of
// printable ASCII without spaces.
Result<ServerReady> decode_server_ready(std::span<const uint8_t> payload) {
  byte_codec::Reader<std::endian::big> reader(payload, "relay ServerReady");
  VOREL_TRY(uint16_t port, reader.u16());
  const auto rest = reader.rest();
  if (rest.empty() || rest.size() > kMaxObservedAddr) {
    return fail(Error::protocol("relay ServerReady: observed address of unusable length"));
  }
  for (uint8_t c : rest) {
    if (c <= 0x20 || c >= 0x7f) {
      return fail(Error::protocol("relay ServerReady: observed address is not printable text"));
    }
  }
  return ServerReady{port, std::string(rest.begin(), rest.end())};
}

std::vector<uint8_t> encode_client_auth(const ClientAuth& auth) {
  std::vector<uint8_t> out;
  out.reserve(auth.id.size() + auth.signature.size());
  byte_codec::put_bytes(out, auth.id);
  byte_codec::put_bytes(out, auth.signature);
  return out;
}

Result<ClientAuth> decode_client_auth(std::span<const uint8_t> payload) {
  ClientAuth auth;
  // The exact size, 32 + 64, is what makes the two unchecked copies below stay in bounds.
  if (payload.size() != auth.id.size() + auth.signature.size()) {
    return fail(Error::protocol("relay ClientAuth: payload must be 96 bytes"));
  }
  std::copy_n(payload.begin(), auth.id.size(), auth.id.begin());
  std::copy_n(payload.begin() + auth.id.size(), auth.signature.size(), auth.signature.begin());
  return auth;
}

}  // namespace vorel::relay
