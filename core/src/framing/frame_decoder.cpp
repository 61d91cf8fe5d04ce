#include "core/src/framing/frame_decoder.h"

#include <algorithm>
#include <cstring>

namespace vorel::framing {

std::optional<FrameFault> check_body_length(uint32_t length, uint32_t cap) {
  const uint32_t effective = std::min(cap, MAX_FRAME_SIZE);
  if (length == 0) return FrameFault{FrameFault::Kind::kZeroLength, length, effective};
  if (length > effective) return FrameFault{FrameFault::Kind::kTooLarge, length, effective};
  return std::nullopt;
}

void FrameDecoder::push(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  std::memcpy(prepare(bytes.size()).data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

std::span<uint8_t> FrameDecoder::prepare(size_t n) {
  if (bytes_.size() - end_ < n) {
    // Move what is buffered to the front before growing: the spare room at the front is
    // where consumed frames were.
    if (start_ > 0) {
      std::memmove(bytes_.data(), front(), buffered());
      end_ -= start_;
      start_ = 0;
    }
    if (bytes_.size() - end_ < n) bytes_.resize(std::max(end_ + n, bytes_.size() * 2));
  }
  return {bytes_.data() + end_, n};
}

void FrameDecoder::commit(size_t n) { end_ += std::min(n, bytes_.size() - end_); }

void FrameDecoder::push_front(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  if (start_ >= bytes.size()) {
    start_ -= bytes.size();
    std::memcpy(bytes_.data() + start_, bytes.data(), bytes.size());
    return;
  }
  std::vector<uint8_t> joined;
  joined.reserve(bytes.size() + buffered());
  joined.insert(joined.end(), bytes.begin(), bytes.end());
  joined.insert(joined.end(), front(), front() + buffered());
  bytes_ = std::move(joined);
  start_ = 0;
  end_ = bytes_.size();
}

uint32_t FrameDecoder::announced_length() const {
  return read_body_length(std::span<const uint8_t, kLengthPrefixSize>(front(), kLengthPrefixSize));
}

FrameDecoder::Take FrameDecoder::take(uint32_t cap) {
  if (in_prefix()) return std::nullopt;
  const uint32_t length = announced_length();
  if (auto fault = check_body_length(length, cap)) return std::unexpected(*fault);
  const size_t frame_size = kLengthPrefixSize + size_t{length};
  if (buffered() < frame_size) return std::nullopt;
  const uint8_t* body = front() + kLengthPrefixSize;
  Frame frame{std::vector<uint8_t>(body + 1, body + length), body[0], frame_size};
  drop_front(frame_size);
  return frame;
}

void FrameDecoder::drop_refused_prefix() {
  if (!in_prefix()) drop_front(kLengthPrefixSize);
}

size_t FrameDecoder::missing() const {
  if (in_prefix()) return kLengthPrefixSize - buffered();
  const size_t frame_size = kLengthPrefixSize + size_t{announced_length()};
  return buffered() >= frame_size ? 0 : frame_size - buffered();
}

size_t FrameDecoder::read_into(std::span<uint8_t> out) {
  const size_t n = std::min(out.size(), buffered());
  if (n > 0) std::memcpy(out.data(), front(), n);
  drop_front(n);
  return n;
}

std::vector<uint8_t> FrameDecoder::take_all() {
  std::vector<uint8_t> all(front(), front() + buffered());
  drop_front(buffered());
  return all;
}

void FrameDecoder::drop_front(size_t n) {
  start_ += n;
  if (start_ != end_) return;
  start_ = end_ = 0;  // empty: reuse the buffer from its start
  // A large frame's buffer is not kept for the rest of a stream that may never see another.
  constexpr size_t kKeptCapacity = 64 * 1024;
  if (bytes_.size() > kKeptCapacity) bytes_ = {};
}

}  // namespace vorel::framing
