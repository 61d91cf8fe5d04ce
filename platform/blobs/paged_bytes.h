// A blob's bytes in memory, held in pages of at most 1 MiB. Growing never moves or copies a
// full page, so a large blob that arrives group by group costs about one write of each byte,
// not the copies and fresh memory of a contiguous buffer that doubles as it grows. A blob
// smaller than a page holds only its own bytes: a store of many small blobs pays no page each.
// Thread safety: none; the owner serialises access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vorel::blobs {

class PagedBytes {
 public:
  static constexpr size_t kPageSize = size_t{1} << 20;

  uint64_t size() const { return size_; }
  // Bytes past the old size read as zero.
  void resize(uint64_t size);
  // Grows to cover the write; a gap between the old size and `offset` reads as zero.
  void write(uint64_t offset, std::span<const uint8_t> bytes);
  void append(std::span<const uint8_t> bytes) { write(size_, bytes); }
  // False (and `out` untouched) when the range is not all held.
  bool read(uint64_t offset, std::span<uint8_t> out) const;
  std::vector<uint8_t> to_vector() const;
  // The memory the pages hold, used or not.
  size_t reserved() const;

 private:
  // The page that byte `offset` (at most size_) falls in, made when it is the next one.
  std::vector<uint8_t>& page_at(uint64_t offset);

  // pages_[i] holds the bytes from i * kPageSize on; every page but the last is full.
  std::vector<std::vector<uint8_t>> pages_;
  uint64_t size_ = 0;
};

}  // namespace vorel::blobs
