// A stream's receive buffer against a plain byte string doing the same operations.
#include "platform/net/detail/receive_buffer.h"

#include <gtest/gtest.h>

#include <random>

namespace vorel::net::detail {
namespace {

// Byte i is seed + 7i modulo 256: seed 1 gives 1, 8, 15, and index 37 wraps to 4. As 7 is odd,
// bytes less than 256 apart in one run differ, which exposes small shifts.
std::vector<uint8_t> pattern(size_t length, uint8_t seed) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = uint8_t(seed + i * 7);
  return bytes;
}

TEST(ReceiveBuffer, MatchesAByteStringAcrossBlockBoundaries) {
  ReceiveBuffer buffer;
  std::vector<uint8_t> model;
  // The fixed seed repeats the same operations on each run, so a failing step can be reproduced.
  std::mt19937 random(7);
  // Sizes around the block sizes, and single bytes, so that reads straddle blocks.
  const size_t sizes[] = {1, 3, 1200, 1452, 4095, 4096, 4097, 20000, 70000};
  for (int step = 0; step < 3000; ++step) {
    size_t size = sizes[random() % std::size(sizes)];
    switch (random() % 4) {
      case 0: {
        // Seeding with the step makes neighbouring appends differ, so bytes taken from the wrong
        // one show up.
        auto bytes = pattern(size, uint8_t(step));
        buffer.append(bytes.data(), bytes.size());
        model.insert(model.end(), bytes.begin(), bytes.end());
        break;
      }
      case 1: {
        size_t n = std::min(size, model.size());
        // Keeps offset + n within the held bytes: with 5000 held and n = 4096, offsets run from 0
        // to 904. When n covers everything, only 0 is possible.
        size_t offset = model.size() > n ? random() % (model.size() - n + 1) : 0;
        std::vector<uint8_t> out(n);
        buffer.peek(offset, out);
        ASSERT_TRUE(std::equal(out.begin(), out.end(), model.begin() + ptrdiff_t(offset)));
        break;
      }
      case 2: {
        // take fills the whole span, so the request is cut to what is held; on an empty buffer it
        // becomes a zero-length take.
        std::vector<uint8_t> out(std::min(size, model.size()));
        buffer.take(out);
        ASSERT_TRUE(std::equal(out.begin(), out.end(), model.begin()));
        model.erase(model.begin(), model.begin() + ptrdiff_t(out.size()));
        break;
      }
      case 3: {
        // Here the size is passed uncut, because limiting it to the held bytes is the buffer's own
        // job.
        auto out = buffer.take_up_to(size);
        ASSERT_EQ(out.size(), std::min(size, model.size()));
        ASSERT_TRUE(std::equal(out.begin(), out.end(), model.begin()));
        model.erase(model.begin(), model.begin() + ptrdiff_t(out.size()));
        break;
      }
    }
    // Checked after every step, so a miscount is caught at the operation that caused it.
    ASSERT_EQ(buffer.size(), model.size());
    ASSERT_EQ(buffer.empty(), model.empty());
  }
}

TEST(ReceiveBuffer, ClearReportsTheBytesDroppedAndTheBufferStaysUsable) {
  ReceiveBuffer buffer;
  auto bytes = pattern(10000, 1);
  buffer.append(bytes.data(), bytes.size());
  std::vector<uint8_t> head(100);
  buffer.take(head);
  // Only bytes still held count as dropped: 10000 appended less 100 taken.
  EXPECT_EQ(buffer.clear(), 9900u);
  EXPECT_TRUE(buffer.empty());
  buffer.append(bytes.data(), 5);
  // A zero-length take must leave the five bytes in place for the next line, which asks for 100
  // and gets just those.
  EXPECT_EQ(buffer.take_up_to(0).size(), 0u);
  EXPECT_EQ(buffer.take_up_to(100), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 5));
}

}  // namespace
}  // namespace vorel::net::detail
