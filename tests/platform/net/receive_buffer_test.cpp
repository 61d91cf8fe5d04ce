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
  std::mt19937 random(7);
  // Sizes around the block sizes, and single bytes, so that reads straddle blocks.
  const size_t sizes[] = {1, 3, 1200, 1452, 4095, 4096, 4097, 20000, 70000};
  for (int step = 0; step < 3000; ++step) {
    size_t size = sizes[random() % std::size(sizes)];
    switch (random() % 5) {
      case 0: {
        auto bytes = pattern(size, uint8_t(step));
        buffer.append(bytes.data(), bytes.size());
        model.insert(model.end(), bytes.begin(), bytes.end());
        break;
      }
      case 1: {
        size_t n = std::min(size, model.size());
        size_t offset = model.size() > n ? random() % (model.size() - n + 1) : 0;
        std::vector<uint8_t> out(n);
        buffer.peek(offset, out);
        ASSERT_TRUE(std::equal(out.begin(), out.end(), model.begin() + ptrdiff_t(offset)));
        break;
      }
      case 2: {
        std::vector<uint8_t> out(std::min(size, model.size()));
        buffer.take(out);
        ASSERT_TRUE(std::equal(out.begin(), out.end(), model.begin()));
        model.erase(model.begin(), model.begin() + ptrdiff_t(out.size()));
        break;
      }
      case 3: {
        auto out = buffer.take_up_to(size);
        ASSERT_EQ(out.size(), std::min(size, model.size()));
        ASSERT_TRUE(std::equal(out.begin(), out.end(), model.begin()));
        model.erase(model.begin(), model.begin() + ptrdiff_t(out.size()));
        break;
      }
      case 4: {
        ByteBlock block = buffer.take_front_block(size * 16);
        if (block.size == 0) break;
        ASSERT_EQ(block.room(), 0u);
        ASSERT_LE(block.size, size * 16);
        ASSERT_TRUE(std::equal(block.data.get(), block.end(), model.begin()));
        model.erase(model.begin(), model.begin() + ptrdiff_t(block.size));
        break;
      }
    }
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

// Blocks leave whole, and only once full: a peer that sends a byte at a time never has a block
// made, and handed on, for each byte.
TEST(ReceiveBuffer, OnlyFullBlocksAreTakenWhole) {
  ReceiveBuffer trickle;
  const uint8_t byte = 1;
  for (int i = 0; i < 100; ++i) {
    trickle.append(&byte, 1);
    EXPECT_EQ(trickle.take_front_block(1 << 20).size, 0u);
  }

  ReceiveBuffer buffer;
  auto bytes = pattern(70000, 2);
  buffer.append(bytes.data(), bytes.size());
  EXPECT_EQ(buffer.take_front_block(69999).size, 0u);  // larger than asked for
  std::vector<uint8_t> head(1);
  buffer.take(head);
  EXPECT_EQ(buffer.take_front_block(1 << 20).size, 0u);  // partly read
  buffer.clear();
  buffer.append(bytes.data(), bytes.size());
  ByteBlock whole = buffer.take_front_block(1 << 20);
  EXPECT_EQ(whole.size, 70000u);  // a block made for a large append fills at once
  EXPECT_TRUE(std::equal(whole.data.get(), whole.end(), bytes.begin()));
  EXPECT_TRUE(buffer.empty());
}

}  // namespace
}  // namespace vorel::net::detail
