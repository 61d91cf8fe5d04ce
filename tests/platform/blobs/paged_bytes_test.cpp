#include "platform/blobs/paged_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace vorel::blobs {
namespace {

constexpr uint64_t kPage = PagedBytes::kPageSize;

// One step against both the pages and a plain vector: a write at an offset, or a resize.
struct Step {
  enum { kWrite, kResize } kind;
  uint64_t at;      // write offset, or new size
  uint64_t length;  // bytes written
};

std::vector<uint8_t> fill(uint64_t length, uint8_t seed) {
  std::vector<uint8_t> bytes(length);
  for (uint64_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

// Writes across page ends, gaps that must read as zero, shrinking and growing again over a
// page that held bytes: the pages always read as the vector does.
TEST(PagedBytes, ReadsAsAContiguousBufferWouldWhateverTheWritesAndResizes) {
  const std::vector<std::vector<Step>> cases = {
      {{Step::kWrite, 0, 100}, {Step::kWrite, 100, 2 * kPage}},
      {{Step::kWrite, kPage - 3, 10}},
      {{Step::kWrite, 2 * kPage + 5, 4}},
      {{Step::kWrite, 0, kPage + 10}, {Step::kResize, 7, 0}, {Step::kResize, kPage + 20, 0}},
      {{Step::kWrite, 0, 3 * kPage}, {Step::kResize, kPage + 1, 0}, {Step::kWrite, 2 * kPage, 9}},
      {{Step::kResize, kPage, 0}, {Step::kWrite, 10, 10}},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    PagedBytes pages;
    std::vector<uint8_t> model;
    uint8_t seed = 1;
    for (const Step& step : cases[c]) {
      if (step.kind == Step::kWrite) {
        const auto bytes = fill(step.length, seed++);
        pages.write(step.at, bytes);
        if (model.size() < step.at + step.length) model.resize(step.at + step.length);
        std::copy(bytes.begin(), bytes.end(), model.begin() + static_cast<ptrdiff_t>(step.at));
      } else {
        pages.resize(step.at);
        model.resize(step.at);
      }
      ASSERT_EQ(pages.size(), model.size()) << "case " << c;
      ASSERT_EQ(pages.to_vector(), model) << "case " << c;
    }
  }
}

// A store of many small blobs must not pay a page for each; a large blob pays about its size.
TEST(PagedBytes, HoldsAboutWhatItIsGiven) {
  PagedBytes small;
  small.append(fill(100, 1));
  EXPECT_LT(small.reserved(), 1024u);
  PagedBytes large;
  for (uint64_t at = 0; at < 8 * kPage; at += 16384) large.append(fill(16384, 2));
  EXPECT_LE(large.reserved(), 9 * kPage);
}

TEST(PagedBytes, RefusesReadsPastWhatIsHeld) {
  PagedBytes pages;
  pages.append(fill(kPage + 1, 3));
  std::vector<uint8_t> out(2, 0xAA);
  EXPECT_TRUE(pages.read(kPage - 1, out));
  EXPECT_FALSE(pages.read(kPage, out));
  EXPECT_FALSE(pages.read(kPage + 2, std::span<uint8_t>(out).first(0)));
  EXPECT_TRUE(pages.read(kPage + 1, std::span<uint8_t>(out).first(0)));
}

}  // namespace
}  // namespace vorel::blobs
