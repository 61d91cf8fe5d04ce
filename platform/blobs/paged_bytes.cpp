/*
 * Maps a flat byte range onto a list of pages: dividing an offset by the page size picks the page,
 * the remainder the place in it. resize and write grow the blob through page_at, which adds a page
 * when the offset lies just past the full ones; read and to_vector depend on the pages before the
 * last being full.
 */
#include "platform/blobs/paged_bytes.h"

#include <algorithm>
#include <cstring>

namespace vorel::blobs {

// Leaves size_ to the caller. The reference is good until the next page is added, which may move
// the page objects, though not their bytes.
std::vector<uint8_t>& PagedBytes::page_at(uint64_t offset) {
  const size_t index = static_cast<size_t>(offset / kPageSize);
  if (index == pages_.size()) {
    pages_.emplace_back();
    // Past the first page the blob is large: take the whole page at once, so it never moves.
    if (index > 0) pages_.back().reserve(kPageSize);
  }
  return pages_[index];
}

void PagedBytes::resize(uint64_t size) {
  if (size < size_) {
    // Rounds up, so a size of exactly one page keeps one page and one byte more keeps two, the
    // second cut to 1 byte. Size 0 keeps none, hence the check below.
    const size_t pages = static_cast<size_t>((size + kPageSize - 1) / kPageSize);
    pages_.resize(pages);
    if (pages > 0) pages_.back().resize(static_cast<size_t>(size - (pages - 1) * kPageSize));
    size_ = size;
    return;
  }
  while (size_ < size) {
    std::vector<uint8_t>& page = page_at(size_);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kPageSize - page.size(), size - size_));
    page.resize(page.size() + n);  // zeroes
    size_ += n;
  }
}

void PagedBytes::write(uint64_t offset, std::span<const uint8_t> bytes) {
  // Fills the gap first, so that page_at never has to skip a page. An empty write past the end
  // still grows the blob to `offset`.
  if (offset > size_) resize(offset);
  while (!bytes.empty()) {
    std::vector<uint8_t>& page = page_at(offset);
    const size_t in_page = static_cast<size_t>(offset % kPageSize);
    const size_t n = std::min(kPageSize - in_page, bytes.size());
    // Over what the page holds, then past its end: offset <= size_ keeps in_page within it.
    const size_t over = std::min(n, page.size() - in_page);
    // If the page holds 100 bytes and 50 are written at 80, 20 are overwritten here and 30
    // appended below.
    if (over > 0) std::memcpy(page.data() + in_page, bytes.data(), over);
    page.insert(page.end(), bytes.begin() + over, bytes.begin() + n);
    offset += n;
    bytes = bytes.subspan(n);
  }
  size_ = std::max(size_, offset);
}

bool PagedBytes::read(uint64_t offset, std::span<uint8_t> out) const {
  // Subtracting instead of adding keeps a huge offset from wrapping round. An empty read at the
  // very end succeeds without touching a page.
  if (offset > size_ || out.size() > size_ - offset) return false;
  size_t done = 0;
  while (done < out.size()) {
    const size_t in_page = static_cast<size_t>(offset % kPageSize);
    const size_t n = std::min(kPageSize - in_page, out.size() - done);
    std::memcpy(out.data() + done, pages_[offset / kPageSize].data() + in_page, n);
    offset += n;
    done += n;
  }
  return true;
}

size_t PagedBytes::reserved() const {
  size_t total = 0;
  // Counts capacity, so a page after the first adds at least 1 MiB even when it holds one byte.
  for (const auto& page : pages_) total += page.capacity();
  return total;
}

std::vector<uint8_t> PagedBytes::to_vector() const {
  std::vector<uint8_t> all;
  all.reserve(size_);
  for (const auto& page : pages_) all.insert(all.end(), page.begin(), page.end());
  return all;
}

}  // namespace vorel::blobs
