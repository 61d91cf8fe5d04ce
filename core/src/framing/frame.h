// The RPC frame: a 4-byte little-endian body length, one flags byte, then the payload. The body
// length counts the flags byte and the payload, is never 0 and never above MAX_FRAME_SIZE.
//
// The codec passes every flag bit through untouched. Pure functions over bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/length_prefixed.h"

namespace vorel::framing {

inline constexpr uint32_t MAX_FRAME_SIZE = 16777216;  // largest body length (flags + payload)
inline constexpr size_t kLengthPrefixSize = length_prefixed::kPrefixSize;

inline constexpr uint8_t FLAG_TRAILER = 0x02;     // the call's trailer; ends its response
inline constexpr uint8_t FLAG_HEADER = 0x04;      // a stream (call) header; opens a call
inline constexpr uint8_t FLAG_NOT_RESPONSE = 0x08;  // never taken as a unary response
inline constexpr uint8_t FLAG_CANCEL = 0x20;      // the sender cancels the call
inline constexpr uint8_t FLAG_END_STREAM = 0x40;  // last request frame on a multiplexed stream
inline constexpr uint8_t FLAG_TUNNEL = 0x80;      // first frame of a tunnel stream

// A frame parsed in place; `payload` points into the decoded buffer.
struct FrameView {
  std::span<const uint8_t> payload;
  uint8_t flags;
  size_t consumed;  // body length + 4: the bytes of the input this frame occupies
};

// A frame that owns its payload.
struct Frame {
  std::vector<uint8_t> payload;
  uint8_t flags;
  size_t consumed;
};

// Checks that a payload of `payload_size` bytes with `flags` can be framed and returns the size
// of the whole frame. Errors (kInvalidArgument): empty payload without TRAILER or CANCEL; body
// length above MAX_FRAME_SIZE.
[[nodiscard]] Result<size_t> encoded_frame_size(size_t payload_size, uint8_t flags);

// Writes the frame into `out`, which must hold exactly `encoded_frame_size(...)` bytes.
void write_frame(std::span<uint8_t> out, std::span<const uint8_t> payload, uint8_t flags);

// A frame's bytes as they were on the wire, for giving a frame that was read back to its
// stream: no check, so empty payloads with any flags come back as they came.
std::vector<uint8_t> wire_bytes(std::span<const uint8_t> payload, uint8_t flags);

// Builds one frame in a buffer of exactly its final size. Errors as `encoded_frame_size`.
[[nodiscard]] Result<std::vector<uint8_t>> encode_frame(std::span<const uint8_t> payload,
                                                        uint8_t flags);

// Parses the first frame at the start of `data`; bytes after it are ignored.
// Errors (kProtocol): short length header, zero or oversized body length, incomplete frame.
[[nodiscard]] Result<FrameView> parse_frame(std::span<const uint8_t> data);

// As `parse_frame`, copying the payload once.
[[nodiscard]] Result<Frame> decode_frame(std::span<const uint8_t> data);

// Reads the little-endian body length of a 4-byte prefix.
uint32_t read_body_length(std::span<const uint8_t, kLengthPrefixSize> prefix);

}  // namespace vorel::framing
