/*
 * Turns buffered stream bytes into frames: take_gathered cuts the body out and translates faults,
 * and take only joins its pieces, so both refuse the same lengths.
 */
#include "core/src/framing/frame_decoder.h"

#include <algorithm>

namespace vorel::framing {

std::optional<FrameFault> check_body_length(uint32_t length, uint32_t cap) {
  // The caller's cap can lower the limit but not raise it, and the fault reports this effective
  // value.
  const uint32_t effective = std::min(cap, MAX_FRAME_SIZE);
  auto fault = length_prefixed::check_length(length, effective);
  if (!fault) return std::nullopt;
  const auto kind = fault->kind == length_prefixed::LengthFault::Kind::kZero
                        ? FrameFault::Kind::kZeroLength
                        : FrameFault::Kind::kTooLarge;
  return FrameFault{kind, length, effective};
}

Frame joined(GatheredFrame frame) {
  return Frame{std::move(frame.payload).join(), frame.flags, frame.consumed};
}

GatheredFrame gathered(Frame frame) {
  return GatheredFrame{std::move(frame.payload), frame.flags, frame.consumed};
}

FrameDecoder::Take FrameDecoder::take(uint32_t cap) {
  auto frame = take_gathered(cap);
  if (!frame) return std::unexpected(frame.error());
  if (!*frame) return std::nullopt;
  return joined(std::move(**frame));
}

FrameDecoder::TakeGathered FrameDecoder::take_gathered(uint32_t cap) {
  if (buffer_.in_prefix()) return std::nullopt;
  auto body = buffer_.take_gathered(std::min(cap, MAX_FRAME_SIZE));
  // Checking the refused length again supplies the fault's kind and effective cap.
  if (!body) return std::unexpected(*check_body_length(body.error().length, cap));
  if (!*body) return std::nullopt;
  // The body's first byte is the flags byte, so the payload starts after it.
  return GatheredFrame{std::move((*body)->rest), (*body)->first, (*body)->consumed};
}

}  // namespace vorel::framing
