// The bytes a stream received and the application has not read yet, in order. Packets append
// into blocks of growing size rather than one allocation each: a bulk transfer delivers
// hundreds of thousands of packets a second, while a short message keeps a small block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "platform/base/byte_block.h"

namespace vorel::net::detail {

class ReceiveBuffer {
 public:
  void append(const uint8_t* data, size_t length);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Copies `dst.size()` bytes starting `offset` bytes in. REQUIRES: offset + dst.size() <= size().
  void peek(size_t offset, std::span<uint8_t> dst) const;
  // Copies the first `dst.size()` bytes out and drops them. REQUIRES: dst.size() <= size().
  void take(std::span<uint8_t> dst);
  // Takes up to `max` bytes.
  std::vector<uint8_t> take_up_to(size_t max);
  // Moves out the first block, whole, when it is full, nothing of it was taken yet and it holds
  // at most `max` bytes; an empty block otherwise.
  ByteBlock take_front_block(size_t max);
  // Drops everything; returns the number of bytes dropped.
  size_t clear();

 private:
  void drop_front(size_t n);

  static constexpr size_t kFirstBlock = 4 * 1024;
  static constexpr size_t kLargestBlock = 64 * 1024;

  std::deque<ByteBlock> blocks_;
  size_t front_ = 0;  // bytes of blocks_.front() already taken
  size_t size_ = 0;   // bytes not taken
  size_t next_block_ = kFirstBlock;
};

}  // namespace vorel::net::detail
