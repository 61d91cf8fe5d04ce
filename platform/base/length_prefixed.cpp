#include "platform/base/length_prefixed.h"

#include <algorithm>
#include <cstring>

namespace vorel::length_prefixed {
namespace {

// Bodies above this are gathered apart, in pieces that grow with what came so far up to the
// largest: a piece reserved is at most about as large as the bytes gathered before it.
constexpr size_t kLargeBody = 64 * 1024;
constexpr size_t kLargestPiece = 1024 * 1024;

}  // namespace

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
  gather_if_large();
  if (large_ && large_->have < large_->length) {
    // The rest of the gathered body goes to its pieces, what follows it to `bytes_`.
    const size_t n = std::min(bytes.size(), size_t{large_->length} - large_->have);
    if (n > 0) {
      std::memcpy(prepare(n).data(), bytes.data(), n);
      commit(n);
      bytes = bytes.subspan(n);
    }
  }
  if (bytes.empty()) return;
  std::memcpy(prepare_contiguous(bytes.size()).data(), bytes.data(), bytes.size());
  end_ += bytes.size();
}

size_t Buffer::adoptable() {
  gather_if_large();
  return large_ ? size_t{large_->length} - large_->have : 0;
}

void Buffer::adopt(ByteBlock block) {
  large_->have += block.size;
  large_->pieces.push_back(std::move(block));
}

std::span<uint8_t> Buffer::prepare(size_t n) {
  gather_if_large();
  if (large_ && large_->have < large_->length) {
    const size_t remaining = size_t{large_->length} - large_->have;
    if (n <= remaining) return piece_room(n);
    flatten();  // room past the body's end: rare, and simplest as one run of bytes
  }
  return prepare_contiguous(n);
}

std::span<uint8_t> Buffer::piece_room(size_t n) {
  if (n == 0) return {};
  std::vector<Piece>& pieces = large_->pieces;
  if (pieces.empty() || pieces.back().capacity - pieces.back().size < n) {
    const size_t remaining = size_t{large_->length} - large_->have;
    const size_t wanted = std::clamp(large_->have, kLargeBody, kLargestPiece);
    pieces.push_back(ByteBlock::with_capacity(std::min(remaining, std::max(n, wanted))));
  }
  return {pieces.back().data.get() + pieces.back().size, n};
}

std::span<uint8_t> Buffer::prepare_contiguous(size_t n) {
  if (start_ == end_) release_if_large();
  if (bytes_.size() - end_ < n) {
    // Move what is buffered to the front before growing: the spare room at the front is
    // where consumed messages were.
    if (start_ > 0) {
      std::memmove(bytes_.data(), front(), contiguous());
      end_ -= start_;
      start_ = 0;
    }
    if (bytes_.size() - end_ < n) bytes_.resize(std::max(end_ + n, bytes_.size() * 2));
  }
  return {bytes_.data() + end_, n};
}

void Buffer::commit(size_t n) {
  if (large_ && large_->have < large_->length && !large_->pieces.empty()) {
    Piece& piece = large_->pieces.back();
    n = std::min(n, piece.capacity - piece.size);
    piece.size += n;
    large_->have += n;
    return;
  }
  end_ += std::min(n, bytes_.size() - end_);
}

void Buffer::gather_if_large() {
  if (large_ || buffered() < kPrefixSize) return;
  const uint32_t length = announced_length();
  const size_t body_here = buffered() - kPrefixSize;
  if (length <= kLargeBody || body_here >= length) return;
  const size_t here = contiguous();
  large_.emplace(Large{length, {}, 0});
  if (body_here > 0) {
    std::memcpy(piece_room(body_here).data(), front() + kPrefixSize, body_here);
    commit(body_here);
  }
  drop_front(here);
}

void Buffer::flatten() {
  if (!large_) return;
  std::vector<uint8_t> joined;
  joined.reserve(gathered() + contiguous());
  joined.resize(kPrefixSize);
  put_length(std::span<uint8_t, kPrefixSize>(joined.data(), kPrefixSize), large_->length);
  for (const Piece& piece : large_->pieces) {
    joined.insert(joined.end(), piece.data.get(), piece.data.get() + piece.size);
  }
  joined.insert(joined.end(), front(), front() + contiguous());
  large_.reset();
  bytes_ = std::move(joined);
  start_ = 0;
  end_ = bytes_.size();
}

void Buffer::push_front(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  flatten();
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
  if (large_) {
    if (auto fault = check_length(large_->length, cap)) return std::unexpected(*fault);
    if (large_->have < large_->length) return std::nullopt;
    flatten();
  }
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

std::expected<std::optional<Body>, LengthFault> Buffer::take(uint32_t cap) {
  auto body = take_gathered(cap);
  if (!body) return std::unexpected(body.error());
  if (!*body) return std::nullopt;
  // The one copy of a large body: its pieces joined into the vector handed over.
  return Body{(*body)->first, std::move((*body)->rest).join(), (*body)->consumed};
}

std::expected<std::optional<GatheredBody>, LengthFault> Buffer::take_gathered(uint32_t cap) {
  if (large_) {
    if (auto fault = check_length(large_->length, cap)) return std::unexpected(*fault);
    if (large_->have < large_->length) return std::nullopt;
    GatheredBody body{0, {}, gathered()};
    bool first_taken = false;  // the body's first byte is `first`, not part of `rest`
    for (Piece& piece : large_->pieces) {
      if (piece.size == 0) continue;  // room prepared and never filled
      const size_t skip = first_taken ? 0 : 1;
      if (!first_taken) body.first = piece.data[0];
      first_taken = true;
      body.rest.append(std::move(piece.data), skip, piece.size - skip);
    }
    large_.reset();
    return body;
  }
  auto next = this->next(cap);
  if (!next) return std::unexpected(next.error());
  if (!*next) return std::nullopt;
  const std::span<const uint8_t> bytes = **next;
  return GatheredBody{bytes[0], std::vector<uint8_t>(bytes.begin() + 1, bytes.end()),
                      kPrefixSize + bytes.size()};
}

void Buffer::drop_refused_prefix() {
  flatten();
  if (!in_prefix()) drop_front(kPrefixSize);
}

size_t Buffer::missing() const {
  if (large_) return size_t{large_->length} - large_->have;
  if (in_prefix()) return kPrefixSize - buffered();
  const size_t size = kPrefixSize + size_t{announced_length()};
  return buffered() >= size ? 0 : size - buffered();
}

size_t Buffer::read_into(std::span<uint8_t> out) {
  flatten();
  const size_t n = std::min(out.size(), buffered());
  if (n > 0) std::memcpy(out.data(), front(), n);
  drop_front(n);
  return n;
}

std::vector<uint8_t> Buffer::take_all() {
  flatten();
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
