// A blob's bytes in memory, held in pages of 1 MiB. Growing never moves or copies what is
// held, so a blob that arrives group by group costs one write of each byte, not the copies
// and fresh memory of a contiguous buffer that doubles as it grows.
// Thread safety: none; the owner serialises access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

 private:
  // Pages to hold `size` bytes, fresh ones uninitialised.
  void allocate(uint64_t size);
  void zero(uint64_t from, uint64_t to);
  void copy_in(uint64_t offset, std::span<const uint8_t> bytes);

  std::vector<std::unique_ptr<uint8_t[]>> pages_;
  uint64_t size_ = 0;
};

}  // namespace vorel::blobs
