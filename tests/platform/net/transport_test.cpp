// The QUIC transport over loopback: handshake and identity, flow control, stream limits,
// close causes, datagrams, idle time-out and hostile input at a live endpoint.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>

#include "platform/net/endpoint.h"
#include "platform/runtime/spawn.h"
#include "platform/runtime/time.h"
#include "tests/support/co_assert.h"
#include "tests/support/loopback.h"
#include "tests/support/run_task.h"

namespace vorel::net {
namespace {

using runtime::Task;
using testing::connect_pair;
using testing::ConnectionPair;
using testing::kLoopbackAlpn;
using testing::loopback_endpoint;
using testing::run_task;

std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Runs `body(out, in)` on a connection from `client` (out) to `server` (in), bounded by
// `limit`.
template <typename Body>
void with_connection(Endpoint& client, Endpoint& server, Body body,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  run_task(
      [&]() -> Task<void> {
        ConnectionPair pair;
        co_await connect_pair(client, server, pair);
        CO_ASSERT(pair.out && pair.in);
        co_await body(*pair.out, *pair.in);
      }(),
      limit);
}

TEST(Transport, HandshakeAuthenticatesBothSides) {
  Endpoint server = loopback_endpoint(), client = loopback_endpoint();
  with_connection(client, server, [&](Connection& out, Connection& in) -> Task<void> {
    EXPECT_EQ(out.remote_id(), server.id());
    EXPECT_EQ(in.remote_id(), client.id());
    EXPECT_EQ(out.alpn(), kLoopbackAlpn);
    EXPECT_EQ(in.alpn(), kLoopbackAlpn);
    EXPECT_EQ(client.lookup(server.id()).front(), server.local_addr());
    co_return;
  });
}

TEST(Transport, ConnectToTheWrongKeyFails) {
  Endpoint server = loopback_endpoint(), client = loopback_endpoint();
  EndpointId other = Identity::generate().public_key;
  run_task([&]() -> Task<void> {
    std::vector<SocketAddr> hints{server.local_addr()};
    auto dialled = co_await client.connect(other, hints, kLoopbackAlpn);
    CO_ASSERT(!(dialled.has_value()));
    EXPECT_NE(dialled.error().display().find("peer identity mismatch"), std::string::npos)
        << dialled.error().display();
  }());
}

TEST(Transport, UnknownAlpnIsRefused) {
  Endpoint server = loopback_endpoint(), client = loopback_endpoint();
  run_task([&]() -> Task<void> {
    std::vector<SocketAddr> hints{server.local_addr()};
    auto dialled = co_await client.connect(server.id(), hints, bytes("other/1"));
    CO_ASSERT(!(dialled.has_value()));
    EXPECT_NE(dialled.error().display().find("TLS alert 120"), std::string::npos)
        << dialled.error().display();
  }());
}

// A writer's outcome: set by the writer's task, read by the test's, which may run on another
// worker thread.
class WriteOutcome {
 public:
  void set(Status status) {
    std::lock_guard lock(mu_);
    status_ = std::move(status);
  }
  std::optional<Status> get() const {
    std::lock_guard lock(mu_);
    return status_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<Status> status_;
};

// Writes `data`, finishes, and records the outcome.
Task<void> write_and_finish(SendStream send, std::vector<uint8_t> data,
                            std::shared_ptr<WriteOutcome> outcome) {
  auto status = co_await send.write_all(data);
  if (status) status = send.finish();
  outcome->set(status);
}

// Flow-control windows small enough for a test to fill them.
TransportConfig small_windows(uint64_t stream, uint64_t connection, uint64_t send) {
  TransportConfig small;
  small.stream_receive_window = stream;
  small.receive_window = connection;
  small.send_window = send;
  return small;
}

TEST(Transport, SlowReaderHoldsBackTheWriterAndDataArrivesIntact) {
  TransportConfig small = small_windows(64 * 1024, 256 * 1024, 128 * 1024);
  Endpoint server = loopback_endpoint({.transport = small}),
           client = loopback_endpoint({.transport = small});
  with_connection(
      client, server,
      [&](Connection& out, Connection& in) -> Task<void> {
        auto opened = co_await out.open_bi();
        std::vector<uint8_t> payload(4 * 1024 * 1024);
        randombytes_buf(payload.data(), payload.size());
        auto outcome = std::make_shared<WriteOutcome>();
        runtime::spawn(write_and_finish(opened->first, payload, outcome));
        // Nobody reads (accepting takes no bytes): the writer stalls once the receive window and
        // its own buffer are full. Once the reader holds a whole window the writer has sent all
        // it may, and the payload is far larger than its buffer, so it must be waiting by then.
        auto accepted = co_await in.accept_bi();
        CO_ASSERT(accepted.has_value());
        const bool window_full =
            co_await accepted->second.wait_beyond(accepted->second.flow_window() - 1);
        CO_ASSERT(window_full);
        EXPECT_FALSE(outcome->get().has_value());
        auto received = co_await accepted->second.read_to_end(8 * 1024 * 1024);
        CO_ASSERT(received.has_value());
        EXPECT_TRUE(*received == payload);
        const bool finished =
            co_await testing::co_eventually([&] { return outcome->get().has_value(); });
        EXPECT_TRUE(finished);
        auto written = outcome->get();
        CO_ASSERT(written.has_value());
        EXPECT_TRUE(*written);
      },
      std::chrono::milliseconds(20000));
}

// A stream between two connected endpoints on which `size` random bytes are being written
// (then the end): the payload and the accepting side's receive half.
struct Transfer {
  ConnectionPair pair;
  std::vector<uint8_t> payload;
  std::optional<RecvStream> recv;
};

Task<void> start_transfer(Endpoint& client, Endpoint& server, size_t size, Transfer& transfer) {
  co_await connect_pair(client, server, transfer.pair);
  CO_ASSERT(transfer.pair.out && transfer.pair.in);
  auto opened = co_await transfer.pair.out->open_bi();
  CO_ASSERT(opened.has_value());
  transfer.payload.resize(size);
  randombytes_buf(transfer.payload.data(), size);
  runtime::spawn(
      write_and_finish(opened->first, transfer.payload, std::make_shared<WriteOutcome>()));
  auto accepted = co_await transfer.pair.in->accept_bi();
  CO_ASSERT(accepted.has_value());
  transfer.recv = accepted->second;
}

// Segmentation offload on either side: runs of packets sent as one GSO message and received
// as one coalesced GRO message must come apart into the same packets, in order, none dropped.
class OffloadTest : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(OffloadTest, BulkTransferArrivesIntact) {
  auto [sender_offload, receiver_offload] = GetParam();
  TransportConfig sender_config, receiver_config;
  sender_config.enable_segmentation_offload = sender_offload;
  receiver_config.enable_segmentation_offload = receiver_offload;
  Endpoint server = loopback_endpoint({.transport = receiver_config}),
           client = loopback_endpoint({.transport = sender_config});
  run_task(
      [&]() -> Task<void> {
        Transfer transfer;
        co_await start_transfer(client, server, 8 * 1024 * 1024, transfer);
        CO_ASSERT(transfer.recv);
        auto received = co_await transfer.recv->read_to_end(16 * 1024 * 1024);
        CO_ASSERT(received.has_value());
        EXPECT_TRUE(*received == transfer.payload);
        EXPECT_EQ(server.counters().recv_dropped, 0u);
      }(),
      std::chrono::milliseconds(20000));
}

INSTANTIATE_TEST_SUITE_P(Transport, OffloadTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()));

// The initial packet size: 1200 leaves the size to the stack, which on loopback sends packets
// as large as loopback carries; a larger one is the size of every packet from the first on, up
// to the largest UDP payload.
class InitialMtuTest : public ::testing::TestWithParam<uint16_t> {};

TEST_P(InitialMtuTest, PacketsHaveTheConfiguredSizeAndDataArrivesIntact) {
  TransportConfig config;
  config.initial_mtu = GetParam();
  Endpoint server = loopback_endpoint({.transport = config}),
           client = loopback_endpoint({.transport = config});
  run_task(
      [&]() -> Task<void> {
        Transfer transfer;
        co_await start_transfer(client, server, 1024 * 1024, transfer);
        CO_ASSERT(transfer.recv);
        auto received = co_await transfer.recv->read_to_end(2 * 1024 * 1024);
        CO_ASSERT(received.has_value());
        EXPECT_TRUE(*received == transfer.payload);
        const uint64_t mtu = transfer.pair.out->stats().current_mtu;
        if (GetParam() == 1200) {
          EXPECT_EQ(mtu, 65000u);
        } else {
          EXPECT_EQ(mtu, std::min<uint64_t>(GetParam(), 65507));  // the largest UDP payload
        }
      }(),
      std::chrono::milliseconds(20000));
}

INSTANTIATE_TEST_SUITE_P(Transport, InitialMtuTest, ::testing::Values(1200, 1300, 9000, 65535));

// Large packets start once the handshake is confirmed: the QUIC library pads a datagram that
// carries handshake packets to all the room it is given, which at loopback's size would make
// each handshake cost over 100 KiB.
TEST(Transport, LoopbackHandshakeSendsPacketsOfTheUsualSize) {
  Endpoint server = loopback_endpoint(), client = loopback_endpoint();
  with_connection(client, server, [&](Connection& out, Connection& in) -> Task<void> {
    EXPECT_LT(out.stats().udp_tx_bytes, 16u * 1024);
    EXPECT_LT(in.stats().udp_tx_bytes, 16u * 1024);
    co_return;
  });
}

// Credit goes back to the writer as the reader reads, whatever the size of its reads: small
// reads announce it in batches, and a reader that takes everything never leaves the writer
// waiting for an announcement.
class SmallReadsTest : public ::testing::TestWithParam<size_t> {};

TEST_P(SmallReadsTest, ReaderOfAnySizeKeepsTheWriterGoing) {
  TransportConfig small = small_windows(64 * 1024, 128 * 1024, 64 * 1024);
  Endpoint server = loopback_endpoint({.transport = small}),
           client = loopback_endpoint({.transport = small});
  const size_t read_size = GetParam();
  run_task(
      [&]() -> Task<void> {
        Transfer transfer;
        co_await start_transfer(client, server, 1024 * 1024, transfer);
        CO_ASSERT(transfer.recv);
        std::vector<uint8_t> received;
        for (;;) {
          auto chunk = co_await transfer.recv->read(read_size);
          CO_ASSERT(chunk.has_value());
          if (!*chunk) break;
          received.insert(received.end(), (*chunk)->begin(), (*chunk)->end());
        }
        EXPECT_TRUE(received == transfer.payload);
      }(),
      std::chrono::milliseconds(20000));
}

INSTANTIATE_TEST_SUITE_P(Transport, SmallReadsTest, ::testing::Values(100, 1000, 16 * 1024 + 1));

// Owned writes join the send buffer as they are: one larger than the whole buffer waits for it
// to drain and then goes alone, and bytes written around it keep their order.
TEST(Transport, OwnedWritesLargerThanTheSendBufferArriveInOrder) {
  TransportConfig small;
  small.send_window = 64 * 1024;
  Endpoint server = loopback_endpoint({.transport = small}),
           client = loopback_endpoint({.transport = small});
  with_connection(client, server, [&](Connection& out, Connection& in) -> Task<void> {
    auto opened = co_await out.open_bi();
    CO_ASSERT(opened.has_value());
    SendStream send = opened->first;
    std::vector<uint8_t> large(1024 * 1024 + 7), expected = bytes("head");
    randombytes_buf(large.data(), large.size());
    expected.insert(expected.end(), large.begin(), large.end());
    for (uint8_t byte : bytes("tail")) expected.push_back(byte);
    CO_ASSERT(co_await send.write_all(bytes("head")));
    CO_ASSERT(co_await send.write_owned(std::move(large)));
    CO_ASSERT(co_await send.write_owned(bytes("tail")));
    CO_ASSERT(send.finish());
    auto accepted = co_await in.accept_bi();
    CO_ASSERT(accepted.has_value());
    auto received = co_await accepted->second.read_to_end(2 * 1024 * 1024);
    CO_ASSERT(received.has_value());
    EXPECT_TRUE(*received == expected);
  });
}

// Held bytes are sent from where their keeper holds them, and let go once acknowledged. Larger
// than the send buffer, they go in at once only as a stream's last write: nothing follows them
// that the buffer would have to pace.
TEST(Transport, HeldBytesEndAStreamWhateverTheirSizeAndAreLetGoOnceAcknowledged) {
  TransportConfig small;
  small.send_window = 64 * 1024;
  Endpoint server = loopback_endpoint({.transport = small}),
           client = loopback_endpoint({.transport = small});
  with_connection(client, server, [&](Connection& out, Connection& in) -> Task<void> {
    auto opened = out.try_open_bi();
    CO_ASSERT(opened && *opened);
    SendStream send = (*opened)->first;
    auto large = std::make_shared<std::vector<uint8_t>>(1024 * 1024 + 7);
    randombytes_buf(large->data(), large->size());
    std::vector<uint8_t> expected = bytes("head");
    expected.insert(expected.end(), large->begin(), large->end());
    for (uint8_t byte : bytes("tail")) expected.push_back(byte);
    std::weak_ptr<const void> kept = large;
    const std::span<const uint8_t> held(*large);
    SharedBytes body(held, std::move(large));

    EXPECT_FALSE(send.try_write_all(bytes("head"), body, bytes("tail"), false).has_value());
    EXPECT_EQ(body.size(), 1024u * 1024 + 7);  // refused: left as it was
    auto written = send.try_write_all(bytes("head"), body, bytes("tail"), true);
    CO_ASSERT(written && *written);
    EXPECT_TRUE(body.empty());

    auto accepted = co_await in.accept_bi();
    CO_ASSERT(accepted.has_value());
    auto received = co_await accepted->second.read_to_end(2 * 1024 * 1024);
    CO_ASSERT(received.has_value());
    EXPECT_TRUE(*received == expected);
    EXPECT_TRUE(co_await testing::co_eventually([&] { return kept.expired(); }));
  });
}

TEST(Transport, TryPathsWorkOnBufferedBytesAndNeverWait) {
  TransportConfig small;
  small.send_window = 64 * 1024;
  Endpoint server = loopback_endpoint({.transport = small}),
           client = loopback_endpoint({.transport = small});
  with_connection(client, server, [&](Connection& out, Connection& in) -> Task<void> {
    EXPECT_FALSE(in.try_accept_bi().has_value());  // nothing opened yet: would wait
    auto opened = out.try_open_bi();
    CO_ASSERT(opened && *opened);
    SendStream send = (*opened)->first;
    // More than the send buffer takes is refused whole; what fits goes at once.
    EXPECT_FALSE(send.try_write_all(std::vector<uint8_t>(64 * 1024 + 1)).has_value());
    auto first = send.try_write_all(bytes("hello "));
    CO_ASSERT(first && *first);

    std::optional<Result<std::pair<SendStream, RecvStream>>> accepted;
    const bool incoming = co_await testing::co_eventually([&] {
      accepted = in.try_accept_bi();
      return accepted.has_value();
    });
    CO_ASSERT(incoming && *accepted);
    RecvStream recv = (*accepted)->second;
    // "hello " has arrived before "world!" is written, so each came in a packet of its own.
    const bool first_arrived = co_await recv.wait_beyond(bytes("hello ").size() - 1);
    CO_ASSERT(first_arrived);
    auto second = send.try_write_all(bytes("world!"));
    CO_ASSERT(second && *second);

    const bool both_arrived = co_await recv.wait_beyond(bytes("hello world!").size() - 1);
    CO_ASSERT(both_arrived);
    std::vector<uint8_t> across(4), rest(8), too_much(13);
    CO_ASSERT(recv.try_peek(4, across));
    EXPECT_EQ(across, bytes("o wo"));  // spans both received packets, takes nothing
    EXPECT_FALSE(recv.try_read_exact(too_much));
    std::vector<uint8_t> head(4);
    EXPECT_TRUE(recv.try_read_exact(head));
    EXPECT_EQ(head, bytes("hell"));
    EXPECT_TRUE(recv.try_read_exact(rest));
    EXPECT_EQ(rest, bytes("o world!"));
    EXPECT_FALSE(recv.try_peek(0, head));  // drained
  });
}

// Opens a stream and says so (read by the test's task, which may run on another thread).
Task<void> open_and_flag(Connection conn, std::shared_ptr<std::atomic<bool>> opened) {
  auto stream = co_await conn.open_bi();
  if (stream) opened->store(true);
}

TEST(Transport, OpenWaitsForThePeersStreamLimit) {
  TransportConfig limited;
  limited.max_concurrent_bidi_streams = 1;
  Endpoint server = loopback_endpoint({.transport = limited}), client = loopback_endpoint();
  with_connection(client, server, [&](Connection& out, Connection& in) -> Task<void> {
    auto first = co_await out.open_bi();
    CO_ASSERT(first.has_value());
    EXPECT_FALSE(out.try_open_bi().has_value());  // no credit: an open would wait
    auto second_opened = std::make_shared<std::atomic<bool>>(false);
    runtime::spawn(open_and_flag(out, second_opened));
    // Finishing both directions of the first stream gives the credit back; until the server
    // finishes its side, the second open goes on waiting, however long the exchange takes.
    co_await first->first.write_all(bytes("x"));
    EXPECT_TRUE(first->first.finish());
    auto accepted = co_await in.accept_bi();
    CO_ASSERT(accepted.has_value());
    auto request = co_await accepted->second.read_to_end(10);
    EXPECT_TRUE(request.has_value());
    EXPECT_FALSE(second_opened->load());  // still waiting for credit
    EXPECT_TRUE(accepted->first.finish());
    auto response = co_await first->second.read_to_end(10);
    EXPECT_TRUE(response.has_value());
    const bool second_done = co_await testing::co_eventually([&] { return second_opened->load(); });
    EXPECT_TRUE(second_done);
  });
}

// Request and answer, one stream at a time under a limit of one: the credit for the next
// stream goes back when the answer is acknowledged, in a packet that asks for no answer of its
// own, so the acceptor must send it without waiting for something else to carry it.
TEST(Transport, ExchangesUnderAStreamLimitOfOneKeepGoing) {
  TransportConfig limited;
  limited.max_concurrent_bidi_streams = 1;
  Endpoint server = loopback_endpoint({.transport = limited}), client = loopback_endpoint();
  with_connection(
      client, server,
      [&](Connection& out, Connection& in) -> Task<void> {
        for (int round = 0; round < 50; ++round) {
          auto opened = co_await out.open_bi();
          CO_ASSERT(opened.has_value());
          CO_ASSERT(opened->first.try_write_all(bytes("ping"), true).value_or(Status{}));
          auto accepted = co_await in.accept_bi();
          CO_ASSERT(accepted.has_value());
          auto request = co_await accepted->second.read_to_end(10);
          CO_ASSERT(request.has_value());
          CO_ASSERT(accepted->first.try_write_all(bytes("pong"), true).value_or(Status{}));
          auto answer = co_await opened->second.read_to_end(10);
          CO_ASSERT(answer.has_value() && *answer == bytes("pong"));
        }
      },
      std::chrono::milliseconds(10000));
}

TEST(Transport, CloseCausesOnBothSides) {
  Endpoint server = loopback_endpoint(), client = loopback_endpoint();
  with_connection(client, server, [&](Connection& out, Connection& in) -> Task<void> {
    EXPECT_FALSE(out.close(uint64_t(1) << 62, bytes("x")).has_value());
    EXPECT_TRUE(out.close(42, bytes("bye")));
    CloseCause remote = co_await in.closed();
    EXPECT_EQ(remote.kind, CloseKind::kApplicationClosed);
    EXPECT_EQ(remote.application_code(), 42u);
    EXPECT_EQ(remote.reason, bytes("bye"));
    EXPECT_EQ(remote.debug_text().rfind("ApplicationClosed", 0), 0u);
    CloseCause local = co_await out.closed();
    EXPECT_EQ(local.kind, CloseKind::kLocallyClosed);
    auto opened = co_await out.open_bi();
    CO_ASSERT(!(opened.has_value()));
    EXPECT_EQ(opened.error().display(), "closed");
  });
}

// The peer's stop code becomes known when the stream closes, so the server ends both
// directions before the client asks.
TEST(Transport, StreamResetAndStopCarryTheirCodes) {
  Endpoint server = loopback_endpoint(), client = loopback_endpoint();
  with_connection(client, server, [&](Connection& out, Connection& in) -> Task<void> {
    auto opened = co_await out.open_bi();
    co_await opened->first.write_all(bytes("hello"));
    auto accepted = co_await in.accept_bi();
    EXPECT_TRUE(accepted->second.stop(7));
    EXPECT_TRUE(accepted->first.reset(9));
    auto stopped = co_await opened->first.stopped();
    if (!stopped) ADD_FAILURE() << stopped.error().display();
    CO_ASSERT(stopped.has_value());
    EXPECT_EQ(*stopped, 7u);
    auto refused = co_await opened->first.write_all(bytes("more"));
    CO_ASSERT(!refused.has_value());
    EXPECT_EQ(refused.error().display(), "sending stopped by peer: error 7");
    auto read = co_await opened->second.read(100);
    CO_ASSERT(!(read.has_value()));
    EXPECT_EQ(read.error().display(), "stream reset by peer: error 9");
  });
}

TEST(Transport, DatagramsTravelBothWays) {
  Endpoint server = loopback_endpoint(), client = loopback_endpoint();
  with_connection(client, server, [&](Connection& out, Connection& in) -> Task<void> {
    CO_ASSERT(out.max_datagram_size().has_value());
    EXPECT_GT(*out.max_datagram_size(), 1000u);
    EXPECT_TRUE(out.send_datagram(bytes("ping")));
    auto got = co_await in.read_datagram();
    CO_ASSERT(got.has_value());
    EXPECT_EQ(*got, bytes("ping"));
    // Beyond any path's size: the size reported above may still grow as the path is probed.
    std::vector<uint8_t> huge(64 * 1024);
    EXPECT_FALSE(out.send_datagram(huge).has_value());
  });
}

TEST(Transport, DatagramsDisabledByThePeerAreRefused) {
  TransportConfig no_datagrams;
  no_datagrams.datagram_receive_buffer_size = 0;
  Endpoint server = loopback_endpoint({.transport = no_datagrams}), client = loopback_endpoint();
  with_connection(client, server, [&](Connection& out, Connection&) -> Task<void> {
    EXPECT_FALSE(out.max_datagram_size().has_value());
    EXPECT_FALSE(out.send_datagram(bytes("x")).has_value());
    co_return;
  });
}

TEST(Transport, IdleConnectionTimesOut) {
  TransportConfig quick;
  quick.max_idle_timeout = std::chrono::milliseconds(300);
  Endpoint server = loopback_endpoint({.transport = quick}),
           client = loopback_endpoint({.transport = quick});
  with_connection(client, server, [&](Connection& out, Connection&) -> Task<void> {
    CloseCause cause = co_await out.closed();
    EXPECT_EQ(cause.kind, CloseKind::kTimedOut);
    EXPECT_EQ(cause.display(), "timed out");
  });
}

TEST(Transport, KeepAliveHoldsAnIdleConnectionOpen) {
  TransportConfig quick;
  quick.max_idle_timeout = std::chrono::milliseconds(400);
  quick.keep_alive_interval = std::chrono::milliseconds(100);
  Endpoint server = loopback_endpoint({.transport = quick}),
           client = loopback_endpoint({.transport = quick});
  with_connection(client, server, [&](Connection& out, Connection& in) -> Task<void> {
    co_await runtime::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_FALSE(out.close_reason().has_value());
    EXPECT_FALSE(in.close_reason().has_value());
  });
}

TEST(Transport, GarbageAtALiveEndpointLeavesConnectionsAlone) {
  Endpoint server = loopback_endpoint(), client = loopback_endpoint();
  with_connection(client, server, [&](Connection& out, Connection& in) -> Task<void> {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    SocketAddr target = server.local_addr();
    std::vector<uint8_t> packet(1500);
    for (size_t length : {0ul, 1ul, 5ul, 20ul, 43ul, 200ul, 1200ul, 1500ul}) {
      for (uint8_t first : {uint8_t(0x00), uint8_t(0x40), uint8_t(0xc0), uint8_t(0xff)}) {
        randombytes_buf(packet.data(), packet.size());
        packet[0] = first;
        sendto(fd, packet.data(), length, 0, target.raw(), target.length);
      }
    }
    close(fd);
    auto opened = co_await out.open_bi();
    co_await opened->first.write_all(bytes("still here"));
    EXPECT_TRUE(opened->first.finish());
    auto accepted = co_await in.accept_bi();
    auto body = co_await accepted->second.read_to_end(100);
    CO_ASSERT(body.has_value());
    EXPECT_EQ(*body, bytes("still here"));
    EXPECT_GT(server.counters().recv_dropped, 0u);
  });
}

TEST(Transport, ClosingTheEndpointEndsAcceptAndConnections) {
  Endpoint server = loopback_endpoint(), client = loopback_endpoint();
  with_connection(client, server, [&](Connection& out, Connection&) -> Task<void> {
    co_await server.close();
    co_await server.closed();
    auto accepted = co_await server.accept();
    CO_ASSERT(!(accepted.has_value()));
    EXPECT_EQ(accepted.error().display(), "endpoint closed, no incoming connection");
    CloseCause cause = co_await out.closed();
    EXPECT_EQ(cause.kind, CloseKind::kApplicationClosed);
  });
}

}  // namespace
}  // namespace vorel::net
