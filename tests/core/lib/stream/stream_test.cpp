// The core stream halves over loopback: exact reads, read-ahead, the capped frame reader and
// the busy stop.
#include "core/src/lib/stream/stream.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/src/framing/frame.h"
#include "platform/net/endpoint.h"
#include "platform/runtime/spawn.h"
#include "tests/support/co_assert.h"
#include "tests/support/loopback.h"
#include "tests/support/run_task.h"

namespace vorel::stream {
namespace {

using runtime::Task;
using testing::loopback_endpoint;

// One stream from `client` to `server`: the client's send half, the server's receive half.
struct SharedStreamPair {
  testing::ConnectionPair connection;
  std::optional<stream::CoreSendStream> send;
  std::optional<stream::CoreRecvStream> recv;
};

Task<void> open_stream(net::Endpoint& client, net::Endpoint& server, SharedStreamPair& pair,
                       std::vector<uint8_t> first_bytes) {
  co_await testing::connect_pair(client, server, pair.connection);
  if (!pair.connection.out || !pair.connection.in) co_return;
  auto opened = co_await pair.connection.out->open_bi();
  if (!opened) co_return;
  pair.send.emplace(opened->first);
  co_await pair.send->write_all(first_bytes);
  auto incoming = co_await pair.connection.in->accept_bi();
  if (!incoming) co_return;
  pair.recv.emplace(incoming->second);
}

TEST(CoreRecvStream, CappedReadRefusesALongFrameBeforeReadingIt) {
  net::Endpoint server = loopback_endpoint(), client = loopback_endpoint();
  testing::run_task([&]() -> Task<void> {
    SharedStreamPair pair;
    std::vector<uint8_t> prefix{0x01, 0x00, 0x00, 0x01};  // 16777217
    co_await open_stream(client, server, pair, prefix);
    CO_ASSERT(pair.recv.has_value());
    auto frame = co_await pair.recv->read_one_frame_capped(65536);
    CO_ASSERT(!frame.has_value());
    EXPECT_EQ(frame.error().display(), "frame too large: 16777217 exceeds cap 65536");
  }());
}

TEST(CoreRecvStream, ReadsFramesAndPendingBytesInOrder) {
  net::Endpoint server = loopback_endpoint(), client = loopback_endpoint();
  testing::run_task([&]() -> Task<void> {
    SharedStreamPair pair;
    std::vector<uint8_t> frame_bytes{0x03, 0x00, 0x00, 0x00, 0x04, 'h', 'i'};
    co_await open_stream(client, server, pair, frame_bytes);
    CO_ASSERT(pair.recv.has_value());
    auto frame = co_await pair.recv->read_one_frame_capped(1024);
    CO_ASSERT(frame.has_value());
    std::vector<uint8_t> expected{'h', 'i'};
    EXPECT_EQ(frame->first, expected);
    EXPECT_EQ(frame->second, 0x04);
    std::vector<uint8_t> zero_prefix(4, 0);
    co_await pair.recv->set_pending(zero_prefix);
    auto zero = co_await pair.recv->read_one_frame_capped(1024);
    CO_ASSERT(!zero.has_value());
    EXPECT_EQ(zero.error().display(), "zero-length frame");
    auto finished = co_await pair.send->finish();
    EXPECT_TRUE(finished.has_value()) << (finished ? "" : finished.error().display());
    auto rest = co_await pair.recv->read_exact(4);
    CO_ASSERT(!rest.has_value());
    EXPECT_EQ(rest.error().display(), "stream ended with 4 bytes remaining");
  }());
}

Task<void> read_into(stream::CoreRecvStream recv, std::shared_ptr<bool> done) {
  co_await recv.read_exact(100);
  *done = true;
}

TEST(CoreRecvStream, StopWhileAReadWaitsIsBusy) {
  net::Endpoint server = loopback_endpoint(), client = loopback_endpoint();
  SharedStreamPair pair;
  auto done = std::make_shared<bool>(false);
  testing::run_task([&]() -> Task<void> {
    std::vector<uint8_t> one{'x'};
    co_await open_stream(client, server, pair, one);
    CO_ASSERT(pair.recv.has_value());
    // The read wants 100 bytes of which one comes, so it keeps the half for the rest of the test.
    runtime::spawn(read_into(*pair.recv, done));
  }());
  ASSERT_TRUE(pair.recv.has_value());
  // Waited for on the test thread: polling inside a task would hold a runtime worker that the
  // read may need to get going.
  ASSERT_TRUE(testing::eventually([&] { return pair.recv->read_in_progress(); }));
  auto stopped = pair.recv->stop(0);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().display(), "recv stream is busy");
}

Task<void> read_whole_frame(stream::CoreRecvStream recv, size_t expected,
                            std::shared_ptr<std::atomic<int>> whole) {
  auto frame = co_await recv.read_frame(framing::MAX_FRAME_SIZE, framing::FrameReader::kCapped);
  if (frame && frame->payload.size() == expected) ++*whole;
}

// Sixteen large frames at once over a connection window smaller than any one of them: each
// reader must take what is here as it comes, or every sender would wait for credit that only
// a whole frame's reader would give back.
TEST(CoreRecvStream, ManyLargeFramesShareASmallConnectionWindow) {
  net::TransportConfig narrow;
  narrow.receive_window = 512 * 1024;
  net::Endpoint server = loopback_endpoint({.transport = narrow}), client = loopback_endpoint();
  constexpr int kStreams = 16;
  constexpr size_t kPayload = 1024 * 1024;
  auto whole = std::make_shared<std::atomic<int>>(0);
  testing::ConnectionPair connection;
  std::vector<stream::CoreSendStream> sends;
  testing::run_task([&]() -> Task<void> {
    co_await testing::connect_pair(client, server, connection);
    CO_ASSERT(connection.out && connection.in);
    const std::vector<uint8_t> frame = framing::wire_bytes(std::vector<uint8_t>(kPayload, 7), 0);
    for (int i = 0; i < kStreams; ++i) {
      auto opened = co_await connection.out->open_bi();
      CO_ASSERT(opened.has_value());
      sends.emplace_back(opened->first);
      runtime::spawn([](stream::CoreSendStream send, std::vector<uint8_t> bytes) -> Task<void> {
        co_await send.write_all(bytes);
        co_await send.finish();
      }(sends.back(), frame));
    }
    for (int i = 0; i < kStreams; ++i) {
      auto incoming = co_await connection.in->accept_bi();
      CO_ASSERT(incoming.has_value());
      runtime::spawn(read_whole_frame(stream::CoreRecvStream(incoming->second), kPayload, whole));
    }
  }());
  EXPECT_TRUE(testing::eventually([&] { return *whole == kStreams; }, std::chrono::seconds(20)))
      << *whole << " of " << kStreams << " frames read whole";
}

}  // namespace
}  // namespace vorel::stream
