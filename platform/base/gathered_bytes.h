// A message's bytes as they were gathered: one vector, or the pieces a large message came in,
// each left where it landed. A reader that copies the bytes out anyway (into an object of the
// embedding runtime, say) copies the pieces straight there; `join` is for the readers that
// want one vector.
// Thread safety: none; a value type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace vorel {

class GatheredBytes {
 public:
  GatheredBytes() = default;
  GatheredBytes(std::vector<uint8_t> whole) : whole_(std::move(whole)) {}  // NOLINT: one piece

  // Appends the `size` bytes at `offset` of `data`.
  void append(std::unique_ptr<uint8_t[]> data, size_t offset, size_t size) {
    size_ += size;
    pieces_.push_back({std::move(data), offset, size});
  }

  size_t size() const { return whole_.size() + size_; }
  bool empty() const { return size() == 0; }

  // Calls `visit(std::span<const uint8_t>)` for each non-empty piece, in order.
  template <typename Visit>
  void for_each(Visit&& visit) const {
    if (!whole_.empty()) visit(std::span<const uint8_t>(whole_));
    for (const Piece& piece : pieces_) {
      if (piece.size > 0) visit(std::span<const uint8_t>(piece.data.get() + piece.offset, piece.size));
    }
  }

  // The bytes as one vector: moved when they are one already, else joined.
  std::vector<uint8_t> join() && {
    if (pieces_.empty()) return std::move(whole_);
    std::vector<uint8_t> joined;
    joined.reserve(size());
    for_each([&](std::span<const uint8_t> piece) { joined.insert(joined.end(), piece.begin(), piece.end()); });
    return joined;
  }

 private:
  struct Piece {
    std::unique_ptr<uint8_t[]> data;
    size_t offset;
    size_t size;
  };
  std::vector<uint8_t> whole_;  // the first bytes
  std::vector<Piece> pieces_;   // the rest, in order
  size_t size_ = 0;             // bytes in pieces_
};

}  // namespace vorel
