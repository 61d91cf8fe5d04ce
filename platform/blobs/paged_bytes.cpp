#include "platform/blobs/paged_bytes.h"

#include <algorithm>
#include <cstring>

namespace vorel::blobs {

void PagedBytes::allocate(uint64_t size) {
  const uint64_t pages = (size + kPageSize - 1) / kPageSize;
  while (pages_.size() < pages) {
    pages_.push_back(std::unique_ptr<uint8_t[]>(new uint8_t[kPageSize]));  // written before read
  }
}

void PagedBytes::zero(uint64_t from, uint64_t to) {
  while (from < to) {
    const size_t in_page = from % kPageSize;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kPageSize - in_page, to - from));
    std::memset(pages_[from / kPageSize].get() + in_page, 0, n);
    from += n;
  }
}

void PagedBytes::copy_in(uint64_t offset, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const size_t in_page = offset % kPageSize;
    const size_t n = std::min(kPageSize - in_page, bytes.size());
    std::memcpy(pages_[offset / kPageSize].get() + in_page, bytes.data(), n);
    offset += n;
    bytes = bytes.subspan(n);
  }
}

void PagedBytes::resize(uint64_t size) {
  if (size > size_) {
    allocate(size);
    zero(size_, size);
  } else {
    pages_.resize((size + kPageSize - 1) / kPageSize);
  }
  size_ = size;
}

void PagedBytes::write(uint64_t offset, std::span<const uint8_t> bytes) {
  const uint64_t end = offset + bytes.size();
  if (end > size_) {
    allocate(end);
    if (offset > size_) zero(size_, offset);
    size_ = end;
  }
  copy_in(offset, bytes);
}

bool PagedBytes::read(uint64_t offset, std::span<uint8_t> out) const {
  if (offset > size_ || out.size() > size_ - offset) return false;
  size_t done = 0;
  while (done < out.size()) {
    const size_t in_page = offset % kPageSize;
    const size_t n = std::min(kPageSize - in_page, out.size() - done);
    std::memcpy(out.data() + done, pages_[offset / kPageSize].get() + in_page, n);
    offset += n;
    done += n;
  }
  return true;
}

std::vector<uint8_t> PagedBytes::to_vector() const {
  std::vector<uint8_t> all(size_);
  read(0, all);
  return all;
}

}  // namespace vorel::blobs
