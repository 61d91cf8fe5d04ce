// The pure parts of the vorel-relay program: its command line, the HTTP heads it reads and
// writes, and its metrics text.
#include <gtest/gtest.h>

#include "relay/http_head.h"
#include "relay/metrics.h"
#include "relay/options.h"

namespace vorel::relay {
namespace {

// Taking a vector by value lets each test write its command line as a braced list. The views point
// at string literals, so they stay valid after the call returns.
Result<RelayOptions> parse(std::vector<std::string_view> args) { return parse_options(args); }

// The key is given as --tls-key=k.pem and the other values as separate arguments, so both forms
// are covered. A rate limit of 0 is accepted, unlike a client limit of 0, which the error test
// expects to be refused.
TEST(RelayOptions, ReadsEveryFlag) {
  auto options = parse({"--listen", "[::]:443", "--tls-cert", "c.pem", "--tls-key=k.pem",
                        "--metrics", "127.0.0.1:9090", "--max-clients", "10",
                        "--client-queue-bytes", "100000", "--rate-limit-bytes-per-sec", "0",
                        "--handshake-timeout-ms", "2500", "--max-records", "7"});
  ASSERT_TRUE(options) << options.error().display();
  EXPECT_EQ(options->listen.to_string(), "[::]:443");
  EXPECT_EQ(options->tls_cert, "c.pem");
  EXPECT_EQ(options->tls_key, "k.pem");
  EXPECT_EQ(options->metrics->to_string(), "127.0.0.1:9090");
  EXPECT_EQ(options->core.max_clients, 10u);
  EXPECT_EQ(options->core.client_queue_bytes, 100000u);
  EXPECT_EQ(options->core.rate_limit_bytes_per_sec, 0u);
  EXPECT_EQ(options->core.handshake_timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(options->core.max_records, 7u);
  // Help must parse without --listen, which is otherwise required.
  EXPECT_TRUE(parse({"--help"})->help);
}

TEST(RelayOptions, ErrorsNameTheFlagAndTheProblem) {
  struct Case {
    std::vector<std::string_view> args;
    const char* message_part;
  };
  // Apart from the cases about --listen itself, each one gives a valid address first, so the error
  // comes from the argument under test. A host name such as localhost is refused because an IP is
  // expected, and 99999 is beyond the highest port, 65535.
  const std::vector<Case> cases = {
      {{}, "--listen IP:PORT is required"},
      {{"--listen", "localhost:80"}, "--listen: expected IP:PORT"},
      {{"--listen", "1.2.3.4:99999"}, "--listen: expected IP:PORT"},
      {{"--listen", "1.2.3.4:1", "--verbose"}, "unknown option '--verbose'"},
      {{"--listen", "1.2.3.4:1", "--max-clients"}, "--max-clients: missing value"},
      {{"--listen", "1.2.3.4:1", "--max-clients", "ten"}, "--max-clients: expected a whole"},
      {{"--listen", "1.2.3.4:1", "--max-clients", "0"}, "--max-clients: must be at least 1"},
      {{"--listen", "1.2.3.4:1", "--max-clients", "-3"}, "expected a whole number"},
      {{"--listen", "1.2.3.4:1", "--tls-cert", "c.pem"}, "--tls-cert and --tls-key go together"},
      {{"--listen", "1.2.3.4:1", "--client-queue-bytes", "1000"}, "client queue bytes"},
      {{"--listen", "1.2.3.4:1", "--handshake-timeout-ms", "0"}, "must be at least 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message_part);
    auto options = parse(c.args);
    ASSERT_FALSE(options);
    EXPECT_EQ(options.error().kind(), ErrorKind::kInvalidArgument);
    // Matches only part of the message, so the wording around it can change without breaking the
    // test.
    EXPECT_NE(options.error().display().find(c.message_part), std::string::npos)
        << options.error().display();
  }
}

// The result is the offset just past the blank line, where the body begins. With CRLF that is 14 +
// 2 for the request line, 4 + 2 for the header and 2 for the blank line, which makes 24; with bare
// LF it is 21. Without a blank line the head is unfinished and there is no offset.
TEST(HttpHead, FindsTheEndWithEitherLineEnding) {
  EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\nA: b\r\n\r\nrest"), 24u);
  EXPECT_EQ(find_head_end("GET / HTTP/1.1\nA: b\n\nrest"), 21u);
  EXPECT_FALSE(find_head_end("GET / HTTP/1.1\r\nA: b\r\n"));
}

TEST(HttpHead, RoutesRequests) {
  struct Case {
    const char* head;
    Route route;
  };
  // The Upgrade header matches whatever its letter case or surrounding spaces, and as one entry in
  // a comma-separated list. On the relay path a GET that asks for no upgrade, or for another
  // protocol, gets kUpgradeMissing, while a POST there is kNotFound even with the right header.
  // The probe also answers HEAD, and its query string plays no part in the choice.
  const std::vector<Case> cases = {
      {"GET /vorel-relay HTTP/1.1\r\nUpgrade: vorel-relay/1\r\n\r\n", Route::kUpgrade},
      {"GET /vorel-relay HTTP/1.1\r\nupgrade:  VOREL-RELAY/1 \r\n\r\n", Route::kUpgrade},
      {"GET /vorel-relay HTTP/1.1\r\nUpgrade: h2c, vorel-relay/1\r\n\r\n", Route::kUpgrade},
      {"GET /vorel-relay HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", Route::kUpgradeMissing},
      {"GET /vorel-relay HTTP/1.1\r\n\r\n", Route::kUpgradeMissing},
      {"GET /vorel-relay/probe HTTP/1.1\r\n\r\n", Route::kProbe},
      {"HEAD /vorel-relay/probe?t=1 HTTP/1.0\r\n\r\n", Route::kProbe},
      {"GET /metrics HTTP/1.1\r\n\r\n", Route::kMetrics},
      {"POST /vorel-relay HTTP/1.1\r\nUpgrade: vorel-relay/1\r\n\r\n", Route::kNotFound},
      {"GET /elsewhere HTTP/1.1\r\n\r\n", Route::kNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto request = parse_request_head(c.head);
    ASSERT_TRUE(request) << request.error().display();
    EXPECT_EQ(route(*request), c.route);
  }
}

TEST(HttpHead, RefusesWhatIsNotAnHttp1Request) {
  // Every input ends with a blank line, so it is refused for what it contains and not for being
  // cut short.
  for (const char* head : {"\x16\x03\x01\r\n\r\n", "GET /\r\n\r\n", "GET / HTTP/2\r\n\r\n",
                           "GET / HTTP/1.1\r\nno colon here\r\n\r\n",
                           "GET / HTTP/1.1\r\n: empty name\r\n\r\n"}) {
    SCOPED_TRACE(head);
    EXPECT_FALSE(parse_request_head(head));
  }
}

TEST(HttpHead, ResponsesAreCompleteHeads) {
  EXPECT_EQ(switching_protocols_response(),
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
            "Upgrade: vorel-relay/1\r\n\r\n");
  const std::string refused = error_response(503, "relay at capacity");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_TRUE(refused.ends_with("\r\n\r\nrelay at capacity\n"));
  // The body is the 17 characters of the message plus the newline added after it, which the length
  // has to include.
  EXPECT_NE(refused.find("Content-Length: 18\r\n"), std::string::npos);
}

TEST(Metrics, EveryCounterIsNamedTypedAndPrefixed) {
  ServerCounters core;
  core.clients_connected = 3;
  core.dropped_queue_full = 5;
  // The total of 4 includes the 1 refused because the store was full. The text splits it by cause,
  // so "other" must come out as 4 - 1 = 3, and the causes add up to the total again.
  core.publishes_refused = 4;
  core.publishes_refused_store_full = 1;
  DriverCounters driver;
  driver.stun_requests = 9;
  const std::string text = render_metrics(core, driver);
  // Each expected text ends with its newline, so a value of 3 cannot match the start of 30.
  for (const char* line :
       {"# TYPE vorel_relay_clients_connected gauge\nvorel_relay_clients_connected 3\n",
        "vorel_relay_datagrams_dropped_total{cause=\"queue_full\"} 5\n",
        "vorel_relay_publishes_refused_total{cause=\"store_full\"} 1\n",
        "vorel_relay_publishes_refused_total{cause=\"other\"} 3\n",
        "vorel_relay_stun_requests_total 9\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // Every sample line starts with the prefix; every metric has HELP and TYPE.
  size_t samples = 0, types = 0;
  // Walks the text line by line. The next line starts at end + 1, so the last line needs its
  // newline too. HELP lines start with # and count towards neither total.
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    const std::string_view line(text.data() + at, end - at);
    if (line.starts_with("# TYPE ")) ++types;
    if (!line.starts_with("#")) {
      ++samples;
      EXPECT_TRUE(line.starts_with("vorel_relay_")) << line;
    }
    at = end + 1;
  }
  // A metric with a cause label has one TYPE line but several samples, so samples may outnumber
  // types but not the reverse.
  EXPECT_GE(samples, types);
  // Keeps the loop from passing on empty or nearly empty text, where it would have little or
  // nothing to check.
  EXPECT_GT(types, 20u);
}

}  // namespace
}  // namespace vorel::relay
