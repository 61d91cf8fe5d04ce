// TLS between two TlsStreams over loopback TCP, each side on one single-threaded context.
#include "platform/relay/tls_stream.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <numeric>

#include "platform/relay/tcp_byte_stream.h"
#include "tests/platform/relay/test_certificate.h"
#include "tests/support/temp_dir.h"

namespace vorel::relay {
namespace {

using namespace std::chrono_literals;
// With this token an asio operation returns its error code as the first tuple element instead of
// throwing, so a failed accept or connect ends its coroutine with a plain return.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// What the two coroutines leave behind for the test to check. Both handshakes start as failures,
// so a side that returns early, before it reaches its handshake, can't be taken for one that
// succeeded.
struct Outcome {
  Status server_handshake = fail(Error::internal("did not run"));
  Status client_handshake = fail(Error::internal("did not run"));
  // Stays empty when the loop never ended on a failed read: no handshake, a failed write, or time
  // running out.
  std::optional<Error> server_end;  // how the server's echo loop ended
  std::vector<uint8_t> echoed;
};

// Receives what escapes a coroutine, so an exception becomes a test failure rather than leaving
// run_for and cutting the other side short.
void on_done(std::exception_ptr e) {
  if (e) ADD_FAILURE() << "a test coroutine threw";
}

// The client sends `payload` (from a coroutine of its own, while it reads) and reads it back
// from the server's echo, then closes.
Outcome run_pair(std::shared_ptr<TlsServerConfig> server_config,
                 std::shared_ptr<TlsClientConfig> client_config, const std::string& host,
                 const std::vector<uint8_t>& payload) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, read back below for the client. The constructor
  // already listens, so the client can connect even if it runs before async_accept.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  Outcome outcome;

  asio::co_spawn(io, [&]() -> runtime::Task<void> {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    auto stream = TlsStream::server(make_tcp_byte_stream(std::move(socket)), server_config);
    if (!stream) co_return;
    outcome.server_handshake = co_await (*stream)->handshake();
    if (!outcome.server_handshake) co_return;
    // A full TLS record carries 16384 bytes, more than this buffer or the client's holds, so one
    // record can't be taken in a single read.
    std::vector<uint8_t> buffer(5000);
    while (true) {
      auto n = co_await (*stream)->read_some(buffer);
      if (!n) {
        // This is also the normal way out: the client's close makes the next read fail, and the
        // caller checks the kind of that error.
        outcome.server_end = n.error();
        co_return;
      }
      // A read may fill only part of the buffer, so just the first n bytes go back.
      auto written = co_await (*stream)->write_all(std::span(buffer).first(*n));
      if (!written) co_return;
    }
  }, on_done);

  asio::co_spawn(io, [&]() -> runtime::Task<void> {
    asio::ip::tcp::socket socket(io);
    auto [ec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, kTuple);
    if (ec) co_return;
    auto made = TlsStream::client(make_tcp_byte_stream(std::move(socket)), client_config, host);
    if (!made) co_return;
    // Shared because the writer coroutine below holds the stream too; it lives until the last of
    // the two lets go.
    std::shared_ptr<TlsStream> stream = std::move(*made);
    outcome.client_handshake = co_await stream->handshake();
    if (!outcome.client_handshake) {
      stream->close();
      co_return;
    }
    // Writing and reading have to overlap. If the client wrote all 300 KiB first, the unread echo
    // could fill the socket buffers in both directions and leave each side stuck in a write.
    // `payload` is held by reference, which works because the caller keeps it until run_pair
    // returns.
    asio::co_spawn(io, [stream, &payload]() -> runtime::Task<void> {
      (void)co_await stream->write_all(payload);
    }, on_done);
    std::vector<uint8_t> buffer(7000);
    // Counts bytes, not reads, since the echo may arrive in pieces of other sizes than were sent.
    // A failed read leaves `echoed` short, which the caller's comparison then shows.
    while (outcome.echoed.size() < payload.size()) {
      auto n = co_await stream->read_some(buffer);
      if (!n) break;
      outcome.echoed.insert(outcome.echoed.end(), buffer.begin(), buffer.begin() + *n);
    }
    stream->close();
  }, on_done);

  // Returns as soon as neither side has work left. The ten seconds only bound a hang, which then
  // shows as missing parts of the outcome.
  io.run_for(10s);
  return outcome;
}

// Gives each test a server that presents the "relay" certificate. The "other" pair serves as a
// trust store that doesn't accept it, or as a key that doesn't belong to it.
class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_cert_ = testing::make_test_certificate(dir_.path(), "relay", "relay.test");
    other_cert_ = testing::make_test_certificate(dir_.path(), "other", "other.test");
    auto server = TlsServerConfig::load(relay_cert_.cert_file, relay_cert_.key_file);
    // A fatal failure in SetUp skips the test body, so the tests can use server_ without checking
    // it for null.
    ASSERT_TRUE(server) << server.error().display();
    server_ = *server;
  }

  testing::TempDir dir_;
  testing::TestCertificate relay_cert_, other_cert_;
  std::shared_ptr<TlsServerConfig> server_;
};

TEST_F(Tls, BytesCrossBothWaysAfterAVerifiedHandshake) {
  // 307200 bytes need at least 19 TLS records. The values wrap after 255, so lost or swapped
  // pieces are likely to show in the comparison.
  std::vector<uint8_t> payload(300 * 1024);
  std::iota(payload.begin(), payload.end(), 0);
  // A DNS name and an IP address are matched against different kinds of entry in the certificate,
  // so both are tried.
  for (const std::string host : {"relay.test", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto trust = TlsClientConfig::load_file(relay_cert_.cert_file);
    ASSERT_TRUE(trust);
    auto outcome = run_pair(server_, *trust, host, payload);
    ASSERT_TRUE(outcome.client_handshake) << outcome.client_handshake.error().display();
    ASSERT_TRUE(outcome.server_handshake) << outcome.server_handshake.error().display();
    EXPECT_EQ(outcome.echoed, payload);
    ASSERT_TRUE(outcome.server_end);
    EXPECT_EQ(outcome.server_end->kind(), ErrorKind::kClosed);
  }
}

TEST_F(Tls, ClientRefusesACertificateItCannotVerify) {
  struct Case {
    const char* name;
    std::string host;
    bool trust_other;
  };
  // Each case breaks one condition only: the first trusts the right certificate under a wrong
  // name, the second uses the right name with a foreign trust store.
  for (const auto& c : {Case{"wrong host name", "elsewhere.test", false},
                        Case{"untrusted certificate", "relay.test", true}}) {
    SCOPED_TRACE(c.name);
    auto trust = TlsClientConfig::load_file(c.trust_other ? other_cert_.cert_file
                                                          : relay_cert_.cert_file);
    ASSERT_TRUE(trust);
    auto outcome = run_pair(server_, *trust, c.host, {1, 2, 3});
    ASSERT_FALSE(outcome.client_handshake);
    EXPECT_EQ(outcome.client_handshake.error().kind(), ErrorKind::kProtocol);
    EXPECT_NE(outcome.client_handshake.error().display().find("does not verify"),
              std::string::npos)
        << outcome.client_handshake.error().display();
    // This also holds if the server never got as far as its handshake, because the outcome starts
    // as a failure.
    EXPECT_FALSE(outcome.server_handshake);
    EXPECT_TRUE(outcome.echoed.empty());
  }
}

TEST_F(Tls, TrustComesFromSslCertFileWhenSet) {
  ::setenv("SSL_CERT_FILE", relay_cert_.cert_file.c_str(), 1);
  // The variable belongs to the whole process, so it is unset right after the load and before any
  // assertion can leave the test.
  auto trust = TlsClientConfig::load();
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(trust);
  auto outcome = run_pair(server_, *trust, "relay.test", {9, 8, 7});
  EXPECT_TRUE(outcome.client_handshake);
  EXPECT_EQ(outcome.echoed, (std::vector<uint8_t>{9, 8, 7}));

  ::setenv("SSL_CERT_FILE", (dir_.path() / "missing.pem").c_str(), 1);
  // A file that is named but missing must be an error, not a silent fall back to some other trust
  // store.
  auto missing = TlsClientConfig::load();
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::kInvalidArgument);
}

TEST_F(Tls, ServerConfigNamesWhatDoesNotLoad) {
  struct Case {
    const char* name;
    std::filesystem::path cert, key;
  };
  for (const auto& c : {Case{"missing certificate", dir_.path() / "nope.crt", relay_cert_.key_file},
                        Case{"key of another certificate", relay_cert_.cert_file,
                             other_cert_.key_file}}) {
    SCOPED_TRACE(c.name);
    auto loaded = TlsServerConfig::load(c.cert, c.key);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), ErrorKind::kInvalidArgument);
    // The message names the certificate's path in both cases, even in the second, where that file
    // exists and the key is what doesn't fit.
    EXPECT_NE(loaded.error().display().find(c.cert.string()), std::string::npos);
  }
}

}  // namespace
}  // namespace vorel::relay
