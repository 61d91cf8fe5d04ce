/*
 * Turns sync frames into length-prefixed bytes and back, and cuts a reconciliation message into
 * frames and joins it again. Going out, message_frames hands each piece to encode_sync_frame.
 * Coming in, the prefix is decoded first, then the bytes after it, and Part and End frames go on
 * to MessageAssembler, which alone keeps state between calls. Malformed input comes back as a
 * protocol error.
 */
#include "platform/docs/sync_frames.h"

#include <algorithm>
#include <bit>

#include "platform/base/byte_codec.h"
#include "platform/base/length_prefixed.h"

namespace vorel::docs {

namespace {

std::unexpected<Error> bad_frame(const std::string& what) {
  return fail(Error::protocol("docs sync: " + what));
}

}  // namespace

Bytes encode_sync_frame(const SyncFrame& frame) {
  Bytes body;
  body.push_back(static_cast<uint8_t>(frame.type));
  switch (frame.type) {
    case SyncFrameType::kOpen:
      body.push_back(frame.code);
      body.insert(body.end(), frame.namespace_id.begin(), frame.namespace_id.end());
      break;
    case SyncFrameType::kAbort:
      body.push_back(frame.code);
      body.insert(body.end(), frame.reason.begin(), frame.reason.end());
      break;
    case SyncFrameType::kOpenOk:
      break;
    case SyncFrameType::kPart:
    case SyncFrameType::kEnd:
      body.insert(body.end(), frame.body.begin(), frame.body.end());
      break;
  }
  Bytes out;
  out.resize(length_prefixed::kPrefixSize);
  // The length counts the type byte and body but not the prefix itself: an End carrying 3 bytes is
  // written with length 4.
  length_prefixed::put_length(std::span(out).first<length_prefixed::kPrefixSize>(),
                              static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<Bytes> message_frames(std::span<const uint8_t> message) {
  constexpr size_t kPiece = kMaxSyncFrameSize - 1;  // the type byte
  std::vector<Bytes> frames;
  // The body runs before the test, so an empty message still yields its End. A message of
  // 1,048,575 bytes fits one End; one byte more gives a full Part and an End of 1 byte.
  do {
    const size_t n = std::min(kPiece, message.size());
    SyncFrame frame;
    frame.type = n == message.size() ? SyncFrameType::kEnd : SyncFrameType::kPart;
    frame.body.assign(message.begin(), message.begin() + static_cast<ptrdiff_t>(n));
    frames.push_back(encode_sync_frame(frame));
    message = message.subspan(n);
  } while (!message.empty());
  return frames;
}

Result<uint32_t> decode_sync_frame_length(std::span<const uint8_t, 4> prefix) {
  const uint32_t length = length_prefixed::read_length(prefix);
  const auto fault = length_prefixed::check_length(length, static_cast<uint32_t>(kMaxSyncFrameSize));
  if (!fault) return length;
  if (fault->kind == length_prefixed::LengthFault::Kind::kZero) return bad_frame("empty frame");
  return bad_frame("frame of " + std::to_string(length) + " bytes over the limit of " +
                   std::to_string(kMaxSyncFrameSize));
}

Result<SyncFrame> decode_sync_frame(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return bad_frame("empty frame");
  SyncFrame frame;
  const uint8_t type = bytes[0];
  const auto body = bytes.subspan(1);
  switch (type) {
    case static_cast<uint8_t>(SyncFrameType::kOpen):
      // The exact size keeps the 32-byte copy below inside the body and refuses trailing bytes.
      if (body.size() != 1 + 32) return bad_frame("malformed open");
      frame.code = body[0];
      std::copy_n(body.begin() + 1, 32, frame.namespace_id.begin());
      break;
    case static_cast<uint8_t>(SyncFrameType::kOpenOk):
      if (!body.empty()) return bad_frame("malformed open ok");
      break;
    case static_cast<uint8_t>(SyncFrameType::kAbort):
      if (body.empty()) return bad_frame("malformed abort");
      frame.code = body[0];
      frame.reason.assign(body.begin() + 1, body.end());
      break;
    case static_cast<uint8_t>(SyncFrameType::kPart):
    case static_cast<uint8_t>(SyncFrameType::kEnd):
      frame.body.assign(body.begin(), body.end());
      break;
    default:
      return bad_frame("unknown frame type " + std::to_string(type));
  }
  // The switch has returned for unknown values, so this cast always gives a named enumerator.
  frame.type = static_cast<SyncFrameType>(type);
  return frame;
}

Result<std::optional<Bytes>> MessageAssembler::add(SyncFrame frame) {
  if (frame.type != SyncFrameType::kPart && frame.type != SyncFrameType::kEnd) {
    return bad_frame("expected a reconciliation message");
  }
  // Compares against the room left rather than adding sizes, so nothing can wrap; the min keeps
  // the subtraction from going below zero. With a cap of 10 and 7 bytes held, a 4-byte frame is
  // refused.
  if (frame.body.size() > max_ - std::min(max_, message_.size())) {
    return bad_frame("message over the limit of " + std::to_string(max_) + " bytes");
  }
  message_.insert(message_.end(), frame.body.begin(), frame.body.end());
  if (frame.type == SyncFrameType::kPart) return std::optional<Bytes>();
  // Leaves message_ empty, so the same assembler can start on the next message.
  return std::optional<Bytes>(std::exchange(message_, {}));
}

}  // namespace vorel::docs
