// A stream's send chunks: kept at stable addresses until acknowledged, and let go after.
#include "platform/net/detail/stream_state.h"

#include <gtest/gtest.h>

namespace vorel::net::detail {
namespace {

std::vector<uint8_t> bytes_of(size_t n, uint8_t value) { return std::vector<uint8_t>(n, value); }

// One call after another on a stream reuses its chunk; a large chunk, or one with others after
// it, goes once acknowledged.
TEST(StreamState, AcknowledgedChunksGoButTheLastUsualOneIsKeptForTheNextWrites) {
  StreamState stream;
  append_to_send(stream, bytes_of(100, 1));
  const uint8_t* first = stream.chunks.front().data();
  stream.acked = 100;
  release_acked(stream);
  ASSERT_EQ(stream.chunks.size(), 1u);
  EXPECT_TRUE(stream.chunks.front().empty());
  EXPECT_EQ(stream.chunks_base, 100u);

  append_to_send(stream, bytes_of(50, 2));  // the next call's bytes land in the same memory
  EXPECT_EQ(stream.chunks.front().data(), first);
  EXPECT_EQ(stream.written, 150u);

  adopt_into_send(stream, bytes_of(2 * kSendChunk, 3));  // a chunk of its own
  ASSERT_EQ(stream.chunks.size(), 2u);
  stream.acked = 150;
  release_acked(stream);  // acknowledged, with a chunk after it: it goes
  ASSERT_EQ(stream.chunks.size(), 1u);
  EXPECT_EQ(stream.chunks.front().size(), 2 * kSendChunk);
  stream.acked = 150 + 2 * kSendChunk;
  release_acked(stream);  // the last, but larger than usual: it goes too
  EXPECT_TRUE(stream.chunks.empty());
  EXPECT_EQ(stream.chunks_base, stream.acked);
}

}  // namespace
}  // namespace vorel::net::detail
