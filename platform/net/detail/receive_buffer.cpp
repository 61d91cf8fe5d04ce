/*
 * Queues unread stream bytes in blocks that fill at the back and drain at the front. front_ marks
 * how much of the first block is already consumed, and size_ counts the bytes beyond that mark.
 * Reads that copy out and consume finish in drop_front, which moves both; peek moves neither, and
 * take_front_block hands over a block without copying.
 */
#include "platform/net/detail/receive_buffer.h"

#include <algorithm>
#include <cstring>

namespace vorel::net::detail {

void ReceiveBuffer::append(const uint8_t* data, size_t length) {
  size_ += length;
  while (length > 0) {
    if (blocks_.empty() || blocks_.back().room() == 0) {
      // Blocks double from 4 KiB to 64 KiB as data keeps coming; an append with more than
      // next_block_ left gets one block for all of it.
      blocks_.push_back(ByteBlock::with_capacity(std::max(length, next_block_)));
      next_block_ = std::min(next_block_ * 2, kLargestBlock);
    }
    ByteBlock& block = blocks_.back();
    size_t n = std::min(length, block.room());
    std::memcpy(block.end(), data, n);
    block.size += n;
    data += n;
    length -= n;
  }
}

void ReceiveBuffer::peek(size_t offset, std::span<uint8_t> dst) const {
  // With front_ 100, offset 50 and a first block of 120 bytes, skip goes from 150 to 30 and
  // copying starts 30 bytes into the second block.
  size_t skip = front_ + offset;
  size_t done = 0;
  for (auto block = blocks_.begin(); done < dst.size(); ++block) {
    if (skip >= block->size) {
      skip -= block->size;
      continue;
    }
    size_t n = std::min(dst.size() - done, block->size - skip);
    std::memcpy(dst.data() + done, block->data.get() + skip, n);
    done += n;
    skip = 0;
  }
}

void ReceiveBuffer::take(std::span<uint8_t> dst) {
  peek(0, dst);
  drop_front(dst.size());
}

std::vector<uint8_t> ReceiveBuffer::take_up_to(size_t max) {
  std::vector<uint8_t> out;
  out.reserve(std::min(max, size_));
  while (out.size() < max && size_ > 0) {
    const ByteBlock& block = blocks_.front();
    size_t n = std::min(max - out.size(), block.size - front_);
    out.insert(out.end(), block.data.get() + front_, block.data.get() + front_ + n);
    // Comes after the copy, because it may free the block being read.
    drop_front(n);
  }
  return out;
}

ByteBlock ReceiveBuffer::take_front_block(size_t max) {
  // Only a full block: one that is still filling would leave its spare room with the taker,
  // and a peer sending a byte at a time would have a block made for each.
  if (blocks_.empty() || front_ != 0 || blocks_.front().room() != 0 ||
      blocks_.front().size > max) {
    return {};
  }
  ByteBlock block = std::move(blocks_.front());
  blocks_.pop_front();
  size_ -= block.size;
  return block;
}

size_t ReceiveBuffer::clear() {
  size_t dropped = size_;
  blocks_.clear();
  front_ = 0;
  size_ = 0;
  return dropped;
}

void ReceiveBuffer::drop_front(size_t n) {
  size_ -= n;
  while (n > 0) {
    ByteBlock& block = blocks_.front();
    size_t available = block.size - front_;
    if (n < available) {
      front_ += n;
      return;
    }
    n -= available;
    front_ = 0;
    if (blocks_.size() == 1) {
      block.size = 0;  // keeps its capacity for what arrives next
    } else {
      blocks_.pop_front();
    }
  }
}

}  // namespace vorel::net::detail
