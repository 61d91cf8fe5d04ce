/*
 * Turns payloads into length-prefixed frames and back. Encoding goes through encoded_frame_size,
 * which applies the rules, and then write_frame, which only lays out bytes; wire_bytes skips the
 * first step on purpose. Decoding goes through parse_frame, which returns a view into the input,
 * and decode_frame copies that view so the result can outlive the input.
 */
#include "core/src/framing/frame.h"

#include "core/src/framing/frame_errors.h"
#include "platform/base/length_prefixed.h"

#include <cstring>
#include <string>

namespace vorel::framing {
namespace {

std::string exceeds_max_message(uint64_t body_length) {
  return "frame body length " + std::to_string(body_length) + " exceeds MAX_FRAME_SIZE " +
         std::to_string(MAX_FRAME_SIZE);
}

}  // namespace

Result<size_t> encoded_frame_size(size_t payload_size, uint8_t flags) {
  if (payload_size == 0 && (flags & (FLAG_TRAILER | FLAG_CANCEL)) == 0) {
    return fail(Error::invalid_argument("empty payload only allowed with TRAILER or CANCEL flags"));
  }
  // The flags byte counts towards the limit, so the largest payload is MAX_FRAME_SIZE - 1 bytes. A
  // 5-byte payload gives a body of 6 and a frame of 10.
  const uint64_t body_length = uint64_t{payload_size} + 1;
  if (body_length > MAX_FRAME_SIZE) {
    return fail(Error::invalid_argument(exceeds_max_message(body_length)));
  }
  return kLengthPrefixSize + body_length;
}

void write_frame(std::span<uint8_t> out, std::span<const uint8_t> payload, uint8_t flags) {
  // The narrowing cast relies on the caller having kept the payload within what a 32-bit length
  // can hold; nothing is checked here.
  const uint32_t body_length = static_cast<uint32_t>(payload.size() + 1);
  length_prefixed::put_length(out.first<kLengthPrefixSize>(), body_length);
  out[kLengthPrefixSize] = flags;
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!payload.empty()) std::memcpy(out.data() + kLengthPrefixSize + 1, payload.data(), payload.size());
}

std::vector<uint8_t> wire_bytes(std::span<const uint8_t> payload, uint8_t flags) {
  std::vector<uint8_t> bytes(kLengthPrefixSize + 1 + payload.size());
  write_frame(bytes, payload, flags);
  return bytes;
}

Result<std::vector<uint8_t>> encode_frame(std::span<const uint8_t> payload, uint8_t flags) {
  auto size = encoded_frame_size(payload.size(), flags);
  if (!size) return fail(size.error());
  std::vector<uint8_t> frame(*size);
  write_frame(frame, payload, flags);
  return frame;
}

uint32_t read_body_length(std::span<const uint8_t, kLengthPrefixSize> prefix) {
  return length_prefixed::read_length(prefix);
}

Result<FrameView> parse_frame(std::span<const uint8_t> data) {
  if (data.size() < kLengthPrefixSize) {
    return fail(Error::protocol("insufficient data for frame length header: need 4 bytes, got " +
                                std::to_string(data.size())));
  }
  const uint32_t body_length = read_body_length(data.first<kLengthPrefixSize>());
  // The length is judged before the completeness test, so an oversized announcement fails at once
  // instead of being reported as an incomplete frame.
  if (auto fault = check_body_length(body_length, MAX_FRAME_SIZE)) {
    return fail(fault_error(*fault, FrameReader::kCodec));
  }
  const size_t frame_size = kLengthPrefixSize + size_t{body_length};
  if (data.size() < frame_size) {
    return fail(Error::protocol("incomplete frame: need " + std::to_string(frame_size) +
                                " bytes, got " + std::to_string(data.size())));
  }
  // Zero was refused above, so body_length - 1 cannot wrap and the flags byte is present.
  return FrameView{data.subspan(kLengthPrefixSize + 1, body_length - 1), data[kLengthPrefixSize],
                   frame_size};
}

Result<Frame> decode_frame(std::span<const uint8_t> data) {
  auto view = parse_frame(data);
  if (!view) return fail(view.error());
  return Frame{{view->payload.begin(), view->payload.end()}, view->flags, view->consumed};
}

}  // namespace vorel::framing
