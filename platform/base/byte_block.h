// A heap block of bytes filled from its start: `size` of its `capacity` bytes hold data, the
// rest is uninitialised room. Buffers that hand blocks to each other move them rather than
// copy their bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vorel {

struct ByteBlock {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
  size_t capacity = 0;

  static ByteBlock with_capacity(size_t capacity) {
    return ByteBlock{std::unique_ptr<uint8_t[]>(new uint8_t[capacity]), 0, capacity};
  }
  size_t room() const { return capacity - size; }
  uint8_t* end() { return data.get() + size; }
};

}  // namespace vorel
