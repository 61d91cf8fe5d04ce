// Tunnel streams end to end over loopback: a client opens a tunnel on a real connection, the
// accepting side reads the first frame and calls spawn_tunnel_stream as the reactor does, and
// a local TCP service answers through the splice.
#include "core/src/tunnel/tunnel_handoff.h"

#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <future>
#include <mutex>

#include "core/src/framing/frame.h"
#include "core/src/lib/router/net_client.h"
#include "core/src/tunnel/open_tunnel.h"
#include "core/src/tunnel_state/tunnel_registry.h"
#include "platform/base/log.h"
#include "platform/net/identity.h"
#include "tests/support/co_assert.h"
#include "tests/support/core_loopback.h"
#include "tests/support/run_task.h"
#include "tests/support/tcp_service.h"

namespace vorel {
namespace {

using asio::ip::tcp;
using runtime::Task;
using tunnel_state::TunnelTarget;
using tunnel_state::TunnelTicket;
using Bytes = std::vector<uint8_t>;

// Makes an awaited asio operation yield its error code along with its result instead of throwing,
// so an ordinary end of input can be handled in a loop.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Debug lines emitted while a test runs.
class LogCapture {
 public:
  // The sink holds its own shared pointer to the lines, not `this`, so the storage outlives the
  // capture if the sink is still in use. The lock allows lines to arrive from other threads while
  // saw() searches.
  LogCapture() {
    log::set_sink([lines = lines_](log::Level, std::string_view line) {
      std::lock_guard lock(lines->mu);
      lines->items.emplace_back(line);
    });
  }
  // Installs an empty sink and does not restore an earlier one, so captures must not be nested.
  ~LogCapture() { log::set_sink({}); }
  // Polls, because the accepting side logs on its own schedule and may be later than the client's
  // last read. The whole line must match, and lines are kept for the life of the capture, so an
  // earlier match counts too.
  bool saw(const std::string& line) const {
    return testing::eventually([&] {
      std::lock_guard lock(lines_->mu);
      return std::find(lines_->items.begin(), lines_->items.end(), line) != lines_->items.end();
    });
  }

 private:
  struct Lines {
    std::mutex mu;
    std::vector<std::string> items;
  };
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

// Accepts streams on `connection` for ever and hands each tunnel stream over like the reactor.
Task<void> hand_over_streams(connection::RpcConnection connection) {
  const std::string peer_id = net::to_hex(connection.connection().remote_id());
  for (;;) {
    auto pair = co_await connection.accept_bi();
    // A failed accept ends the task, which is how the loop stops when the connection is gone.
    if (!pair) co_return;
    // The first frame is awaited inside the loop, so a stream that sends nothing holds up the
    // streams after it. A stream whose frame cannot be read is skipped without ending the loop.
    auto first = co_await pair->recv.read_one_frame_capped(65536);
    if (!first) continue;
    EXPECT_TRUE(first->second & framing::FLAG_TUNNEL);
    // The call is not awaited, so the loop goes straight back to accepting while the tunnel runs.
    spawn_tunnel_stream(std::move(first->first), pair->send, pair->recv, peer_id, connection);
  }
}

// Reads until the end of the stream; an error ends it too.
Task<Bytes> read_all(stream::CoreRecvStream recv) {
  Bytes all;
  for (;;) {
    auto chunk = co_await recv.read(65536);
    // A read gives an error, an empty optional at the end, or a chunk. Bytes received before an
    // error are still returned, so callers cannot tell a reset from a clean finish.
    if (!chunk || !*chunk) co_return all;
    all.insert(all.end(), (*chunk)->begin(), (*chunk)->end());
  }
}

// Two endpoints with one connection; the accepting side hands tunnel streams over.
class Tunnels : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::CoreConnectionPair pair;
    testing::run_task(testing::connect_pair(client_, server_, pair));
    // A fatal failure here keeps the test body from running, so tests may dereference out_ and in_
    // unchecked.
    ASSERT_TRUE(pair.out && pair.in);
    out_ = std::move(pair.out);
    in_ = std::move(pair.in);
    acceptor_ = runtime::AbortOnDrop(runtime::spawn(hand_over_streams(*in_)));
  }

  tunnel_state::TunnelTicket authorize(std::vector<tunnel_state::TunnelTarget> targets) {
    // Tickets are issued on in_, the side that later redeems them, and presented over out_. Zero
    // seconds selects the default lifetime of 30 seconds.
    auto ticket = in_->authorize_tunnel(std::move(targets), std::chrono::seconds(0));
    EXPECT_TRUE(ticket) << ticket.error().display();
    return ticket ? *ticket : tunnel_state::TunnelTicket{};
  }

  // Opens a tunnel, sends `request`, finishes, and returns everything read back.
  Bytes exchange(tunnel_state::TunnelTicket ticket, std::string_view request) {
    Bytes received;
    // The closure is a temporary that lives until run_task returns; the coroutine reaches its
    // captures through it, so it must not outlive this statement.
    testing::run_task([&]() -> Task<void> {
      auto pair = co_await tunnel::open_tunnel(*out_, ticket);
      CO_ASSERT(pair.has_value());
      Bytes bytes = text(request);
      // The whole request is written before anything is read, which suits small requests. A large
      // one could stall against a service that answers while it reads.
      CO_ASSERT(co_await pair->send.write_all(bytes));
      CO_ASSERT(co_await pair->send.finish());
      received = co_await read_all(pair->recv);
    }());
    return received;
  }

  // Members are destroyed in reverse order: the acceptor is aborted first, then the connections
  // and endpoints go, and the log capture goes last so that lines logged during shutdown still
  // have a sink.
  LogCapture logs_;
  router::CoreEndpoint server_ = testing::loopback_client(), client_ = testing::loopback_client();
  std::optional<connection::RpcConnection> out_, in_;
  runtime::AbortOnDrop acceptor_;
};

Bytes pattern(size_t size) {
  Bytes bytes(size);
  // The i / 251 term breaks the 256-byte period of i * 7. Byte 0 is 0 and byte 256 is 1, so a lost
  // or repeated block of 256 bytes changes the data.
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(i * 7 + i / 251);
  return bytes;
}

TEST_F(Tunnels, BytesFlowBothWaysThroughTheEchoService) {
  testing::TcpService service(testing::echo);
  tunnel_state::TunnelTicket ticket = authorize({tunnel_state::TunnelTarget{service.address()}});
  // Larger than the 65536 bytes requested per read, so the data has to cross in several chunks.
  const Bytes sent = pattern(300000);
  Bytes received;
  testing::run_task(
      [&]() -> Task<void> {
        auto pair = co_await tunnel::open_tunnel(*out_, ticket);
        CO_ASSERT(pair.has_value());
        // Written from a task of its own, so that the echo never waits for a reader.
        auto writer = [](stream::CoreSendStream send, const Bytes& data) -> Task<void> {
          EXPECT_TRUE(co_await send.write_all(data));
          EXPECT_TRUE(co_await send.finish());
        };
        // The writer lambda captures nothing: the stream is copied into its task, and `sent` is a
        // local of the test, outside this coroutine. The reader below reaches a clean end once the
        // writer has finished and the echo has closed its side.
        runtime::spawn(writer(pair->send, sent));
        received = co_await read_all(pair->recv);
      }(),
      std::chrono::milliseconds(20000));
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
  EXPECT_EQ(service.accepted(), 1);
}

TEST_F(Tunnels, FailsOverFromAnUnreachableTargetToTheNext) {
  testing::TcpService service(testing::echo);
  const net::SocketAddr refused = testing::refused_address();
  tunnel_state::TunnelTicket ticket = authorize(
      {tunnel_state::TunnelTarget{refused}, tunnel_state::TunnelTarget{service.address()}});
  EXPECT_EQ(exchange(ticket, "hello"), text("hello"));
  // The echoed text alone would not show that the first target was tried; this line proves the
  // order.
  EXPECT_TRUE(logs_.saw("tunnel splice: connect to " + refused.to_string() +
                        " failed: Connection refused"));
}

// A refused tunnel: the acceptor releases the stream without writing anything.
void expect_released_without_data(connection::RpcConnection connection,
                                  tunnel_state::TunnelTicket ticket) {
  // Opening succeeds even for a bad ticket, because the refusal happens on the other side and
  // reaches the opener as an empty stream. A reset looks the same, so callers check the log for
  // the reason.
  testing::run_task([&]() -> Task<void> {
    auto pair = co_await tunnel::open_tunnel(connection, ticket);
    CO_ASSERT(pair.has_value());
    EXPECT_TRUE((co_await read_all(pair->recv)).empty());
  }());
}

TEST_F(Tunnels, TicketOpensExactlyOneTunnel) {
  testing::TcpService service(testing::echo);
  tunnel_state::TunnelTicket ticket = authorize({tunnel_state::TunnelTarget{service.address()}});
  EXPECT_EQ(exchange(ticket, "ping"), text("ping"));
  expect_released_without_data(*out_, ticket);
  EXPECT_TRUE(logs_.saw("tunnel redeem error: tunnel handshake: ticket unknown or expired"));
  // Still one connection: the second attempt was refused before the service was contacted.
  EXPECT_EQ(service.accepted(), 1);
}

TEST_F(Tunnels, ExpiredTicketIsRefused) {
  testing::TcpService service(testing::echo);
  tunnel_state::TunnelTicket ticket = authorize({tunnel_state::TunnelTarget{service.address()}});
  // The clock is moved after the ticket was issued, to 31 seconds ahead, just past the 30-second
  // default. No real waiting is needed.
  in_->tunnels().set_clock_for_test(
      [] { return std::chrono::steady_clock::now() + std::chrono::seconds(31); });
  expect_released_without_data(*out_, ticket);
  EXPECT_TRUE(logs_.saw("tunnel redeem error: tunnel handshake: ticket unknown or expired"));
  EXPECT_EQ(service.accepted(), 0);
}

TEST_F(Tunnels, NoReachableTargetReleasesTheStream) {
  // The ticket itself is valid and is redeemed; what fails is the only connection attempt, so the
  // log names the splice and not the handshake.
  tunnel_state::TunnelTicket ticket =
      authorize({tunnel_state::TunnelTarget{testing::refused_address()}});
  expect_released_without_data(*out_, ticket);
  EXPECT_TRUE(logs_.saw("tunnel splice: no reachable targets"));
}

// The opener finishes first: the service sees end of input and still answers.
TEST_F(Tunnels, OpenerFinishesAndStillReceives) {
  // The service replies only after it sees end of input, so a reply proves that the opener's
  // finish was passed on as a TCP half-close while the other direction stayed open.
  testing::TcpService service([](tcp::socket socket) -> Task<void> {
    Bytes got, buffer(1024);
    for (;;) {
      auto [error, n] = co_await socket.async_read_some(asio::buffer(buffer), kNoThrow);
      // Asio reports end of input as an error, so this is also the normal way out.
      if (error || n == 0) break;
      got.insert(got.end(), buffer.begin(), buffer.begin() + ptrdiff_t(n));
    }
    std::string reply = "got " + std::string(got.begin(), got.end());
    co_await asio::async_write(socket, asio::buffer(reply), kNoThrow);
  });
  tunnel_state::TunnelTicket ticket = authorize({tunnel_state::TunnelTarget{service.address()}});
  EXPECT_EQ(exchange(ticket, "abc"), text("got abc"));
}

// The service finishes first: the opener sees the end of the stream and can still send.
TEST_F(Tunnels, ServiceFinishesAndStillReceives) {
  // A promise can be moved but not copied; holding it by shared pointer keeps the service's lambda
  // copyable.
  auto heard = std::make_shared<std::promise<std::string>>();
  std::future<std::string> heard_text = heard->get_future();
  testing::TcpService service([heard](tcp::socket socket) -> Task<void> {
    std::string greeting = "hello";
    co_await asio::async_write(socket, asio::buffer(greeting), kNoThrow);
    asio::error_code ignored;
    // Closes the sending half alone. The opener's read_all then ends, while the socket can still
    // receive the late words.
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    std::string got;
    char buffer[1024];
    for (;;) {
      auto [error, n] = co_await socket.async_read_some(asio::buffer(buffer), kNoThrow);
      if (error || n == 0) break;
      got.append(buffer, n);
    }
    // A promise accepts one value, so this handler may complete for one connection; the single-use
    // ticket opens just one.
    heard->set_value(got);
  });
  tunnel_state::TunnelTicket ticket = authorize({tunnel_state::TunnelTarget{service.address()}});
  Bytes greeting;
  testing::run_task([&]() -> Task<void> {
    auto pair = co_await tunnel::open_tunnel(*out_, ticket);
    CO_ASSERT(pair.has_value());
    greeting = co_await read_all(pair->recv);
    Bytes late = text("late words");
    CO_ASSERT(co_await pair->send.write_all(late));
    CO_ASSERT(co_await pair->send.finish());
  }());
  EXPECT_EQ(greeting, text("hello"));
  // get() would block without limit if the late words never arrived, so the test gives up after
  // five seconds before calling it.
  ASSERT_EQ(heard_text.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(heard_text.get(), "late words");
}

// Hand-off of the other subtypes: logged and dropped, nothing written back.
TEST_F(Tunnels, RelayRequestsAndUnknownSubtypesAreDropped) {
  // The first payload byte is the subtype. With 1, the rest is a relay open frame: {3, 0, 'w',
  // 'e', 'b'} names the service "web", and a lone 9 is too short to hold an id length.
  struct Case {
    Bytes payload;
    std::string log;
  };
  const std::vector<Case> cases = {
      {{1, 3, 0, 'w', 'e', 'b'}, "http-relay: unknown service 'web', dropping stream"},
      {{1, 9}, "http-relay error: http-relay first frame too short for service_id length"},
      {{7}, "unknown FLAG_TUNNEL subtype Some(7), dropping stream"},
      {{255, 1, 2}, "unknown FLAG_TUNNEL subtype Some(255), dropping stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    testing::run_task([&]() -> Task<void> {
      // Opens a bare stream and writes the frame by hand, since open_tunnel would build a valid
      // request of its own.
      auto pair = co_await out_->open_bi();
      CO_ASSERT(pair.has_value());
      auto frame = framing::encode_frame(c.payload, framing::FLAG_TUNNEL);
      CO_ASSERT(frame.has_value());
      CO_ASSERT(co_await pair->send.write_all(*frame));
      // The opener has not finished its sending side, so the end seen here must come from the
      // acceptor dropping the stream.
      EXPECT_TRUE((co_await read_all(pair->recv)).empty());
    }());
    EXPECT_TRUE(logs_.saw(c.log));
  }
}

TEST(SpawnTunnelStream, EmptyPayloadIsLoggedAsNone) {
  LogCapture logs;
  router::CoreEndpoint server = testing::loopback_client(), client = testing::loopback_client();
  testing::run_task([&]() -> Task<void> {
    testing::CoreConnectionPair pair;
    co_await testing::connect_pair(client, server, pair);
    CO_ASSERT(pair.out && pair.in);
    auto opened = co_await pair.out->open_bi();
    CO_ASSERT(opened.has_value());
    Bytes nudge = {0};
    // One coroutine plays both ends, so something must be written before it waits in accept_bi;
    // nothing else would announce the stream meanwhile.
    CO_ASSERT(co_await opened->send.write_all(nudge));
    auto accepted = co_await pair.in->accept_bi();
    CO_ASSERT(accepted.has_value());
    // Calls the hand-off directly with an empty payload. The nudge byte stays unread in the stream
    // and is not taken for a subtype.
    spawn_tunnel_stream({}, accepted->send, accepted->recv, "peer", *pair.in);
  }());
  EXPECT_TRUE(logs.saw("unknown FLAG_TUNNEL subtype None, dropping stream"));
}

}  // namespace
}  // namespace vorel
