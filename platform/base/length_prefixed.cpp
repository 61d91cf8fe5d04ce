#include "platform/base/length_prefixed.h"

#include <algorithm>
#include <cstring>

namespace vorel::length_prefixed {

uint32_t read_length(std::span<const uint8_t, kPrefixSize> prefix) {
  return uint32_t{prefix[0]} | uint32_t{prefix[1]} << 8 | uint32_t{prefix[2]} << 16 |
         uint32_t{prefix[3]} << 24;
}

void put_length(std::span<uint8_t, kPrefixSize> out, uint32_t length) {
  for (size_t i = 0; i < kPrefixSize; ++i) out[i] = uint8_t(length >> (8 * i));
}

std::optional<LengthFault> check_length(uint32_t length, uint32_t cap) {
  if (length == 0) return LengthFault{LengthFault::Kind::kZero, length, cap};
  if (length > cap) return LengthFault{LengthFault::Kind::kOverCap, length, cap};
  return std::nullopt;
}

void Buffer::push(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  std::memcpy(prepare(bytes.size()).data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

std::span<uint8_t> Buffer::prepare(size_t n) {
  if (start_ == end_) release_if_large();
  if (bytes_.size() - end_ < n) {
    // Move what is buffered to the front before growing: the spare room at the front is
    // where consumed messages were.
    if (start_ > 0) {
      std::memmove(bytes_.data(), front(), buffered());
      end_ -= start_;
      start_ = 0;
    }
    if (bytes_.size() - end_ < n) bytes_.resize(std::max(end_ + n, bytes_.size() * 2));
  }
  return {bytes_.data() + end_, n};
}

void Buffer::commit(size_t n) { end_ += std::min(n, bytes_.size() - end_); }

void Buffer::push_front(std::span<const uint8_t> bytes) {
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

uint32_t Buffer::announced_length() const {
  return read_length(std::span<const uint8_t, kPrefixSize>(front(), kPrefixSize));
}

Buffer::Next Buffer::next(uint32_t cap) {
  if (in_prefix()) return std::nullopt;
  const uint32_t length = announced_length();
  if (auto fault = check_length(length, cap)) return std::unexpected(*fault);
  const size_t size = kPrefixSize + size_t{length};
  if (buffered() < size) return std::nullopt;
  const std::span<const uint8_t> body(front() + kPrefixSize, length);
  // Dropped now but left in place, for the caller to read before the buffer changes again;
  // a large buffer left empty is given back at the next prepare().
  start_ += size;
  return body;
}

void Buffer::drop_refused_prefix() {
  if (!in_prefix()) drop_front(kPrefixSize);
}

size_t Buffer::missing() const {
  if (in_prefix()) return kPrefixSize - buffered();
  const size_t size = kPrefixSize + size_t{announced_length()};
  return buffered() >= size ? 0 : size - buffered();
}

size_t Buffer::read_into(std::span<uint8_t> out) {
  const size_t n = std::min(out.size(), buffered());
  if (n > 0) std::memcpy(out.data(), front(), n);
  drop_front(n);
  return n;
}

std::vector<uint8_t> Buffer::take_all() {
  std::vector<uint8_t> all(front(), front() + buffered());
  drop_front(buffered());
  return all;
}

void Buffer::drop_front(size_t n) {
  start_ += n;
  if (start_ == end_) release_if_large();
}

void Buffer::release_if_large() {
  if (start_ != end_) return;
  start_ = end_ = 0;  // empty: reuse the buffer from its start
  // A large message's buffer is not kept for the rest of a stream that may never see another.
  constexpr size_t kKeptCapacity = 64 * 1024;
  if (bytes_.size() > kKeptCapacity) bytes_ = {};
}

}  // namespace vorel::length_prefixed
