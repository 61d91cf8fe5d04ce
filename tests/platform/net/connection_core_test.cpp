// Two connection cores against each other in memory: real TLS with in-memory credentials, a fake
// clock that jumps from event to event, and a simulated link whose loss, duplication and
// reordering come from a seeded generator. No sockets, no sleeps: each run is deterministic.
#include "platform/net/detail/connection_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <random>

#include "platform/net/detail/connection_events.h"
#include "platform/net/detail/datagram_sink.h"
#include "platform/net/tls_credentials.h"

namespace vorel::net::detail {
namespace {

const std::vector<uint8_t> kAlpn = {'t', 'e', 's', 't', '/', '1'};
constexpr Timestamp kStart = 1000 * kSecond;
constexpr Duration kOneWayDelay = 10 * kMillisecond;
// Far more than any case here needs: a core that never settles fails instead of hanging.
constexpr size_t kMaxTurns = 1'000'000;

struct Impairment {
  double loss = 0;       // chance that a datagram is dropped
  double duplicate = 0;  // chance that a datagram arrives twice
  Duration jitter = 0;   // extra delay, uniform in [0, jitter): reorders datagrams
};

enum Side { kClient = 0, kServer = 1 };

// Datagrams in flight between the two sides, in order of arrival.
class Link {
 public:
  struct Datagram {
    Side to;
    std::vector<uint8_t> bytes;
  };

  Link(Impairment impairment, uint64_t seed) : impairment_(impairment), rng_(seed) {}

  void send(Side to, std::span<const uint8_t> bytes, Timestamp now) {
    if (cut_[to] || chance(impairment_.loss)) return;
    const int copies = chance(impairment_.duplicate) ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      const Duration extra = impairment_.jitter > 0 ? rng_() % impairment_.jitter : 0;
      in_flight_.emplace(std::pair(now + kOneWayDelay + extra, next_seq_++),
                         Datagram{to, {bytes.begin(), bytes.end()}});
    }
  }
  Timestamp next_arrival() const {
    return in_flight_.empty() ? kNever : in_flight_.begin()->first.first;
  }
  // The next datagram that has arrived by `now`.
  std::optional<Datagram> take_arrived(Timestamp now) {
    if (next_arrival() > now) return std::nullopt;
    auto datagram = std::move(in_flight_.begin()->second);
    in_flight_.erase(in_flight_.begin());
    return datagram;
  }
  // While cut, every datagram towards `to` is lost.
  void cut(Side to, bool cut) { cut_[to] = cut; }

 private:
  bool chance(double p) { return p > 0 && double(rng_() % 1'000'000) < p * 1'000'000; }

  Impairment impairment_;
  std::mt19937_64 rng_;
  std::map<std::pair<Timestamp, uint64_t>, Datagram> in_flight_;
  uint64_t next_seq_ = 0;
  std::array<bool, 2> cut_{};
};

// One side: its identity, its core, and what the core reported.
struct Peer final : ConnectionEvents, DatagramSink {
  Peer(Side side, Link& link, const Timestamp& now) : side(side), link(link), now(now) {
    identity = Identity::generate();
    credentials = *TlsCredentials::create(identity);
    for (auto& byte : reset_secret) byte = uint8_t(side * 31 + 7);
  }

  ConnectionSetup setup(const TransportConfig& transport) const {
    auto local = *SocketAddr::parse(side == kClient ? "127.0.0.1:4001" : "127.0.0.1:4002");
    auto remote = *SocketAddr::parse(side == kClient ? "127.0.0.1:4002" : "127.0.0.1:4001");
    return {credentials, transport, reset_secret, local, remote};
  }
  bool active() const { return core != nullptr && !is_gone; }

  std::span<uint8_t> buffer() override { return out; }
  void commit(size_t length) override {
    last_sent.assign(out.begin(), out.begin() + length);
    link.send(side == kClient ? kServer : kClient, {out.data(), length}, now);
  }
  void closed() override { closed_at = now; }
  void gone() override { is_gone = true; }

  const Side side;
  Link& link;
  const Timestamp& now;
  Identity identity;
  std::shared_ptr<TlsCredentials> credentials;
  ResetSecret reset_secret{};
  std::unique_ptr<ConnectionCore> core;
  std::array<uint8_t, 65536> out{};
  std::vector<uint8_t> last_sent;
  Timestamp closed_at = kNever;
  bool is_gone = false;
};

// A client and a server core joined by a link, and the fake clock they share.
class Simulation {
 public:
  explicit Simulation(TransportConfig transport = {}, Impairment impairment = {}, uint64_t seed = 1)
      : transport_(transport), link_(impairment, seed) {}

  Peer& client() { return client_; }
  Peer& server() { return server_; }
  Link& link() { return link_; }
  Timestamp now() const { return now_; }
  std::vector<std::vector<uint8_t>>& server_alpns() { return server_alpns_; }
  // The server answers a first Initial without a token with a Retry, as a crowded endpoint does.
  void require_retry() { require_retry_ = true; }
  size_t retries_sent() const { return retries_sent_; }
  const std::vector<uint8_t>& validated_initial() const { return validated_initial_; }

  void dial(std::optional<EndpointId> expected = std::nullopt, std::vector<uint8_t> alpn = kAlpn) {
    auto made = ConnectionCore::dial(client_.setup(transport_),
                                     expected.value_or(server_.identity.public_key),
                                     std::move(alpn), client_, now_);
    ASSERT_TRUE(made.has_value()) << made.error().display();
    client_.core = std::move(*made);
    write(client_);
  }

  // What the driver does when something may have become sendable: every burst goes out.
  void write(Peer& peer) {
    if (!peer.active()) return;
    for (size_t bursts = 0; peer.core->write(peer, now_); ++bursts) {
      if (bursts == kMaxTurns) {
        ADD_FAILURE() << "a core keeps writing without end";
        return;
      }
    }
  }

  // Moves the clock from event to event (arrivals, timers), giving `on_event` its turn after
  // each, until `done` holds or `limit` of fake time has passed. Returns whether `done` held.
  // Like the driver, each side's timer is armed at the deadline its core names after every turn.
  bool run_until(const std::function<bool()>& done, Duration limit,
                 const std::function<void()>& on_event = {}) {
    const Timestamp end = now_ + limit;
    arm_timers();
    for (size_t turns = 0; !done(); ++turns) {
      if (turns == kMaxTurns) {
        ADD_FAILURE() << "the cores keep busy without the clock moving on";
        return false;
      }
      const Timestamp next =
          std::min({link_.next_arrival(), timer_at_[kClient], timer_at_[kServer]});
      if (next > end) {
        now_ = end;
        return false;
      }
      now_ = std::max(now_, next);
      std::array<bool, 2> received{};
      while (auto datagram = link_.take_arrived(now_)) {
        received[datagram->to] |= deliver(*datagram);
      }
      for (Peer* peer : {&client_, &server_}) {
        if (received[peer->side] && peer->active() && peer->core->after_receive(now_)) {
          write(*peer);
        }
        if (timer_at_[peer->side] <= now_ && peer->active() && peer->core->handle_expiry(now_)) {
          write(*peer);
        }
      }
      if (on_event) on_event();
      arm_timers();
    }
    return true;
  }

  // Runs the handshake to its end on both sides.
  bool handshake() {
    dial();
    return run_until(
        [&] {
          return server_.active() && client_.core->handshake_completed() &&
                 server_.core->handshake_completed();
        },
        5 * kSecond);
  }

 private:
  void arm_timers() {
    for (Peer* peer : {&client_, &server_}) {
      timer_at_[peer->side] = peer->active() ? peer->core->deadline(now_) : kNever;
    }
  }

  bool deliver(const Link::Datagram& datagram) {
    Peer& peer = datagram.to == kClient ? client_ : server_;
    if (peer.core == nullptr && datagram.to == kServer) {
      if (!is_acceptable_initial(datagram.bytes)) return false;
      const SocketAddr from = server_.setup(transport_).remote;
      auto token = check_initial_token(datagram.bytes, from, token_secret_, now_);
      std::optional<ValidatedAddress> validated;
      if (token.check == TokenCheck::kValid) {
        validated = token.address;
        validated_initial_ = datagram.bytes;
      } else if (token.check == TokenCheck::kInvalid) {
        ADD_FAILURE() << "the client's Retry token was refused";
        return false;
      } else if (require_retry_) {
        auto retry = retry_reply(datagram.bytes, from, token_secret_, now_);
        EXPECT_TRUE(retry.has_value());
        if (retry) link_.send(kClient, *retry, now_);
        ++retries_sent_;
        return false;
      }
      auto made = ConnectionCore::accept(server_.setup(transport_), server_alpns_, datagram.bytes,
                                         validated, server_, now_);
      EXPECT_TRUE(made.has_value()) << made.error().display();
      if (!made) return false;
      server_.core = std::move(*made);
    }
    if (!peer.active()) return false;
    peer.core->receive(datagram.bytes, now_);
    return true;
  }

  TransportConfig transport_;
  TokenSecret token_secret_{};
  bool require_retry_ = false;
  size_t retries_sent_ = 0;
  std::vector<uint8_t> validated_initial_;
  Timestamp now_ = kStart;
  std::array<Timestamp, 2> timer_at_{kNever, kNever};
  Link link_;
  Peer client_{kClient, link_, now_};
  Peer server_{kServer, link_, now_};
  std::vector<std::vector<uint8_t>> server_alpns_{kAlpn};
};

std::vector<uint8_t> random_bytes(size_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> out(size);
  for (auto& byte : out) byte = uint8_t(rng());
  return out;
}

// The application on one side of one bidirectional stream: sends `outgoing` and then the end as
// the send buffer allows, and reads what arrives while `reading`.
struct StreamApp {
  std::shared_ptr<StreamState> stream;
  std::vector<uint8_t> outgoing;
  size_t queued = 0;
  std::vector<uint8_t> incoming;
  bool reading = true;

  void step(Simulation& sim, Peer& peer) {
    if (!stream || !peer.active() || peer.core->is_closed()) return;
    bool wrote = false;
    const uint64_t limit = peer.core->send_buffer_limit();
    if (!stream->fin_queued && stream->send_buffered() < limit) {
      const size_t take =
          std::min<size_t>(outgoing.size() - queued, limit - stream->send_buffered());
      append_to_send(*stream, std::span(outgoing).subspan(queued, take));
      queued += take;
      stream->fin_queued = queued == outgoing.size();
      wrote = true;
    }
    if (reading && !stream->received.empty()) {
      auto bytes = stream->received.take_up_to(SIZE_MAX);
      incoming.insert(incoming.end(), bytes.begin(), bytes.end());
      wrote |= peer.core->consume(*stream, bytes.size());
    }
    if (wrote) sim.write(peer);
  }
  bool received_all() const { return stream && stream->recv_at_end(); }
};

// A stream from the client to the server with data both ways.
struct Exchange {
  StreamApp client, server;

  Exchange(size_t client_bytes, size_t server_bytes) {
    client.outgoing = random_bytes(client_bytes, 11);
    server.outgoing = random_bytes(server_bytes, 12);
  }
  void step(Simulation& sim) {
    if (!client.stream && sim.client().core->handshake_completed()) {
      client.stream = *sim.client().core->open_stream(true);
    }
    if (!server.stream && sim.server().active())
      server.stream = sim.server().core->take_incoming(true);
    client.step(sim, sim.client());
    server.step(sim, sim.server());
  }
  bool done() const { return client.received_all() && server.received_all(); }
};

struct HandshakeCase {
  const char* name;
  bool wrong_key;
  std::vector<uint8_t> alpn;
  std::optional<CloseKind> client_close;  // nullopt: the handshake completes
  const char* client_reason;
};

class HandshakeTest : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(HandshakeTest, AuthenticatesBothSidesOrFailsWithTheCause) {
  const HandshakeCase& c = GetParam();
  Simulation sim;
  std::optional<EndpointId> expected;
  if (c.wrong_key) expected = Identity::generate().public_key;
  sim.dial(expected, c.alpn);
  Peer& client = sim.client();
  Peer& server = sim.server();
  sim.run_until(
      [&] {
        const bool established = client.core->handshake_completed() && server.active() &&
                                 server.core->handshake_completed();
        return established || client.core->is_closed();
      },
      5 * kSecond);
  if (!c.client_close) {
    ASSERT_TRUE(client.core->handshake_completed());
    ASSERT_TRUE(server.core->handshake_completed());
    EXPECT_EQ(client.core->remote_id(), server.identity.public_key);
    EXPECT_EQ(server.core->remote_id(), client.identity.public_key);
    EXPECT_EQ(client.core->alpn(), kAlpn);
    EXPECT_EQ(server.core->alpn(), kAlpn);
    EXPECT_FALSE(client.core->is_closed());
    return;
  }
  ASSERT_TRUE(client.core->is_closed());
  EXPECT_FALSE(client.core->handshake_completed());
  EXPECT_EQ(client.core->cause()->kind, *c.client_close);
  EXPECT_NE(client.core->closed_error().display().find(c.client_reason), std::string::npos)
      << client.core->closed_error().display();
  // The refusing side is told too, and neither side lingers for ever.
  EXPECT_TRUE(sim.run_until([&] { return client.is_gone && server.is_gone; }, 5 * kSecond));
  EXPECT_TRUE(server.core->is_closed());
}

INSTANTIATE_TEST_SUITE_P(
    ConnectionCore, HandshakeTest,
    ::testing::Values(HandshakeCase{"Completes", false, kAlpn, std::nullopt, ""},
                      HandshakeCase{"WrongServerKey", true, kAlpn, CloseKind::kTransportError,
                                    "peer identity mismatch"},
                      HandshakeCase{"UnknownAlpn",
                                    false,
                                    {'n', 'o', '/', '1'},
                                    CloseKind::kConnectionClosed,
                                    "TLS alert 120"}),
    [](const auto& info) { return std::string(info.param.name); });

// A crowded server answers a token-less Initial with a Retry; the client comes back with the
// token, and the handshake confirms both connection IDs, or the client would close.
TEST(ConnectionCore, HandshakeCompletesAfterARetryAndTheTokenBindsTheAddress) {
  Simulation sim;
  sim.require_retry();
  ASSERT_TRUE(sim.handshake());
  EXPECT_EQ(sim.retries_sent(), 1u);
  EXPECT_FALSE(sim.client().core->is_closed());
  Exchange exchange(32 * 1024, 32 * 1024);
  ASSERT_TRUE(
      sim.run_until([&] { return exchange.done(); }, 10 * kSecond, [&] { exchange.step(sim); }));
  EXPECT_TRUE(exchange.server.incoming == exchange.client.outgoing);

  // The token proves one address for a short while, to this endpoint's secret only.
  const auto& initial = sim.validated_initial();
  ASSERT_FALSE(initial.empty());
  const SocketAddr client = sim.server().setup({}).remote;
  const SocketAddr other_port = *SocketAddr::parse("127.0.0.1:4999");
  const SocketAddr other_host = *SocketAddr::parse("127.0.0.2:4001");
  TokenSecret other_secret{};
  other_secret[0] = 1;
  const Timestamp issued = sim.now();
  EXPECT_EQ(check_initial_token(initial, other_port, {}, issued).check, TokenCheck::kInvalid);
  EXPECT_EQ(check_initial_token(initial, other_host, {}, issued).check, TokenCheck::kInvalid);
  EXPECT_EQ(check_initial_token(initial, client, other_secret, issued).check, TokenCheck::kInvalid);
  EXPECT_EQ(check_initial_token(initial, client, {}, issued + 2 * kRetryTokenLifetime).check,
            TokenCheck::kInvalid);
}

// Whether the sender must have declared packets lost. Reordering beyond the detection threshold
// is declared loss too (and resent), so it may count either way.
enum class Losses { kNone, kSome, kEither };

struct ImpairmentCase {
  const char* name;
  Impairment impairment;
  Losses losses;
};

class ImpairedLinkTest : public ::testing::TestWithParam<ImpairmentCase> {};

TEST_P(ImpairedLinkTest, StreamDataArrivesIntactBothWays) {
  const ImpairmentCase& c = GetParam();
  Simulation sim({}, c.impairment, /*seed=*/7);
  ASSERT_TRUE(sim.handshake());
  Exchange exchange(512 * 1024, 128 * 1024);
  ASSERT_TRUE(
      sim.run_until([&] { return exchange.done(); }, 60 * kSecond, [&] { exchange.step(sim); }));
  EXPECT_TRUE(exchange.server.incoming == exchange.client.outgoing);
  EXPECT_TRUE(exchange.client.incoming == exchange.server.outgoing);
  EXPECT_FALSE(sim.client().core->is_closed());
  EXPECT_FALSE(sim.server().core->is_closed());
  const uint64_t lost = sim.client().core->stats().lost_packets;
  if (c.losses == Losses::kSome) {
    EXPECT_GT(lost, 0u);
  } else if (c.losses == Losses::kNone) {
    EXPECT_EQ(lost, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    ConnectionCore, ImpairedLinkTest,
    ::testing::Values(ImpairmentCase{"Clean", {}, Losses::kNone},
                      ImpairmentCase{"TenPercentLoss", {.loss = 0.10}, Losses::kSome},
                      ImpairmentCase{"Reordering", {.jitter = 30 * kMillisecond}, Losses::kEither},
                      ImpairmentCase{"Duplication", {.duplicate = 0.10}, Losses::kNone},
                      ImpairmentCase{"AllAtOnce",
                                     {.loss = 0.05, .duplicate = 0.05, .jitter = 20 * kMillisecond},
                                     Losses::kSome}),
    [](const auto& info) { return std::string(info.param.name); });

struct StallCase {
  const char* name;
  bool reader_pauses;  // the server takes the stream but reads nothing
  bool link_cut;       // nothing reaches the server
};

class StalledPeerTest : public ::testing::TestWithParam<StallCase> {};

TEST_P(StalledPeerTest, FlowControlHoldsTheSenderBackUntilThePeerResumes) {
  const StallCase& c = GetParam();
  TransportConfig small;
  small.stream_receive_window = 64 * 1024;
  small.receive_window = 256 * 1024;
  small.send_window = 128 * 1024;
  Simulation sim(small);
  ASSERT_TRUE(sim.handshake());
  Exchange exchange(4 * 1024 * 1024, 0);
  exchange.server.reading = !c.reader_pauses;
  sim.link().cut(kServer, c.link_cut);

  EXPECT_FALSE(
      sim.run_until([&] { return exchange.done(); }, 5 * kSecond, [&] { exchange.step(sim); }));
  const StreamState& sent = *exchange.client.stream;
  // Never beyond the peer's credit, and the writer was held back by its bounded send buffer.
  EXPECT_LE(sent.sent, small.stream_receive_window);
  EXPECT_LE(sent.written, small.stream_receive_window + sim.client().core->send_buffer_limit());
  if (exchange.server.stream) {
    EXPECT_LE(exchange.server.stream->received.size(), small.stream_receive_window);
  }
  EXPECT_FALSE(sim.client().core->is_closed());

  exchange.server.reading = true;
  sim.link().cut(kServer, false);
  exchange.step(sim);  // the reader takes what piled up at once, as an application would
  ASSERT_TRUE(
      sim.run_until([&] { return exchange.done(); }, 60 * kSecond, [&] { exchange.step(sim); }));
  EXPECT_TRUE(exchange.server.incoming == exchange.client.outgoing);
}

INSTANTIATE_TEST_SUITE_P(ConnectionCore, StalledPeerTest,
                         ::testing::Values(StallCase{"ReaderPauses", true, false},
                                           StallCase{"LinkCut", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two streams of one priority written back to back through a small connection window, each
// read as its bytes arrive: with fair scheduling (the default) they share the connection packet
// by packet, so the second is mostly across when the first is; without, it waits for the first.
class FairnessTest : public ::testing::TestWithParam<bool> {};

TEST_P(FairnessTest, StreamsOfOnePriorityTakeTurnsOnlyWhenFair) {
  const bool fair = GetParam();
  TransportConfig transport;
  transport.stream_receive_window = 2 * 1024 * 1024;
  transport.receive_window = 256 * 1024;
  transport.send_window = 4 * 1024 * 1024;
  transport.send_fairness = fair;
  Simulation sim(transport);
  ASSERT_TRUE(sim.handshake());
  Peer& client = sim.client();
  Peer& server = sim.server();
  constexpr size_t kPayload = 1024 * 1024;
  std::array<StreamApp, 2> writers, readers;  // by the order the client opened them
  for (size_t i = 0; i < writers.size(); ++i) {
    writers[i].stream = *client.core->open_stream(true);
    writers[i].outgoing = random_bytes(kPayload, 20 + i);
  }
  std::optional<size_t> second_when_first_done;
  auto step = [&] {
    for (auto& writer : writers) writer.step(sim, client);
    while (auto incoming = server.core->take_incoming(true)) {
      for (size_t i = 0; i < writers.size(); ++i) {
        if (writers[i].stream->id == incoming->id) readers[i].stream = incoming;
      }
    }
    for (auto& reader : readers) reader.step(sim, server);
    if (!second_when_first_done && readers[0].received_all()) {
      second_when_first_done = readers[1].incoming.size();
    }
  };
  ASSERT_TRUE(sim.run_until([&] { return readers[0].received_all() && readers[1].received_all(); },
                            60 * kSecond, step));
  for (size_t i = 0; i < writers.size(); ++i) {
    EXPECT_TRUE(readers[i].incoming == writers[i].outgoing) << "stream " << i;
  }
  // A quarter of the second stream tells the two orders apart.
  ASSERT_TRUE(second_when_first_done.has_value());
  if (fair) {
    EXPECT_GE(*second_when_first_done, kPayload / 4);
  } else {
    EXPECT_LT(*second_when_first_done, kPayload / 4);
  }
}

INSTANTIATE_TEST_SUITE_P(ConnectionCore, FairnessTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Fair" : "InOrder"; });

struct IdleCase {
  const char* name;
  std::optional<std::chrono::milliseconds> keep_alive;
};

class IdleTest : public ::testing::TestWithParam<IdleCase> {};

TEST_P(IdleTest, QuietConnectionTimesOutUnlessKeptAlive) {
  const IdleCase& c = GetParam();
  TransportConfig config;
  config.max_idle_timeout = std::chrono::milliseconds(5000);
  config.keep_alive_interval = c.keep_alive;
  const Duration idle = 5 * kSecond;
  Simulation sim(config);
  ASSERT_TRUE(sim.handshake());
  const Timestamp quiet_from = sim.now();
  Peer& client = sim.client();
  Peer& server = sim.server();
  const bool both_gone = sim.run_until([&] { return client.is_gone && server.is_gone; }, 3 * idle);
  if (c.keep_alive) {
    EXPECT_FALSE(both_gone);
    EXPECT_FALSE(client.core->is_closed());
    EXPECT_FALSE(server.core->is_closed());
    return;
  }
  ASSERT_TRUE(both_gone);
  for (Peer* peer : {&client, &server}) {
    EXPECT_EQ(peer->core->cause()->kind, CloseKind::kTimedOut);
    EXPECT_GE(peer->closed_at, quiet_from + idle);
    EXPECT_LE(peer->closed_at, quiet_from + idle + kSecond);
  }
}

INSTANTIATE_TEST_SUITE_P(ConnectionCore, IdleTest,
                         ::testing::Values(IdleCase{"Quiet", std::nullopt},
                                           IdleCase{"KeptAlive", std::chrono::milliseconds(1000)}),
                         [](const auto& info) { return std::string(info.param.name); });

// A peer that opens a stream, ends it and stops our side of it, over and over: the transport
// forgets each stream at once, but until the application takes it, it keeps its slot. Without
// that, the queue of streams nobody accepted would grow without end.
TEST(ConnectionCore, AStreamNobodyTookKeepsItsSlot) {
  TransportConfig few;
  few.max_concurrent_bidi_streams = 4;
  Simulation sim(few);
  ASSERT_TRUE(sim.handshake());
  Peer& client = sim.client();
  Peer& server = sim.server();
  size_t opened = 0;
  auto open_and_abandon = [&] {
    while (client.core->streams_left(true) > 0) {
      auto stream = *client.core->open_stream(true);
      append_to_send(*stream, random_bytes(2, opened++));
      stream->fin_queued = true;
      client.core->stop_receiving(*stream, 7);
    }
    sim.write(client);
  };
  sim.run_until([] { return false; }, 2 * kSecond, open_and_abandon);
  EXPECT_EQ(opened, 4u);

  // Taking a stream gives its slot back, and the peer may open one more.
  ASSERT_NE(server.core->take_incoming(true), nullptr);
  sim.write(server);
  sim.run_until([] { return false; }, 2 * kSecond, open_and_abandon);
  EXPECT_EQ(opened, 5u);
}

// Streams the application drops unread give their bytes' connection credit back: a peer can
// go on sending on new streams past one connection window's worth.
TEST(ConnectionCore, DroppingUnreadStreamsKeepsTheConnectionWindowOpen) {
  TransportConfig small;
  small.receive_window = 64 * 1024;
  small.stream_receive_window = 32 * 1024;
  Simulation sim(small);
  ASSERT_TRUE(sim.handshake());
  Peer& client = sim.client();
  Peer& server = sim.server();
  constexpr size_t kStreams = 12, kBytesEach = 16 * 1024;  // three windows' worth in all
  std::vector<std::shared_ptr<StreamState>> sent;
  size_t dropped = 0;
  const bool all_acked = sim.run_until(
      [&] {
        return sent.size() == kStreams &&
               std::all_of(sent.begin(), sent.end(), [](auto& s) { return s->acked == kBytesEach; });
      },
      20 * kSecond,
      [&] {
        if (sent.size() < kStreams && client.core->streams_left(true) > 0) {
          auto stream = *client.core->open_stream(true);
          append_to_send(*stream, random_bytes(kBytesEach, sent.size()));
          sent.push_back(stream);
          sim.write(client);
        }
        // The server's application takes each stream once its bytes are in, and drops it unread.
        while (auto stream = server.core->take_incoming(true)) {
          if (server.core->release_receiving(*stream)) sim.write(server);
          ++dropped;
        }
      });
  EXPECT_TRUE(all_acked);
  EXPECT_GE(dropped, kStreams - 1);
}

struct ResetCase {
  const char* name;
  bool servers_secret;  // the reset carries the token of the server's connection ID
};

class StatelessResetTest : public ::testing::TestWithParam<ResetCase> {};

// The server forgets the connection (a restart, say) and answers the client's next packet with
// a stateless reset: only one carrying the right token may close the connection.
TEST_P(StatelessResetTest, OnlyTheRightTokenClosesTheConnection) {
  const ResetCase& c = GetParam();
  Simulation sim;
  ASSERT_TRUE(sim.handshake());
  ASSERT_TRUE(sim.run_until([&] { return sim.link().next_arrival() == kNever; }, kSecond));
  Peer& client = sim.client();

  auto stream = *client.core->open_stream(true);
  append_to_send(*stream, random_bytes(600, 3));
  sim.link().cut(kServer, true);  // the packet reaches the server that forgot us
  sim.write(client);
  sim.link().cut(kServer, false);
  ResetSecret secret = sim.server().reset_secret;
  if (!c.servers_secret) secret[0] ^= 1;
  auto reset = stateless_reset_reply(client.last_sent, secret);
  ASSERT_TRUE(reset.has_value());
  client.core->receive(*reset, sim.now());
  client.core->after_receive(sim.now());

  if (c.servers_secret) {
    ASSERT_TRUE(client.core->is_closed());
    EXPECT_EQ(client.core->cause()->kind, CloseKind::kReset);
    return;
  }
  EXPECT_FALSE(client.core->is_closed());
  // The bytes the reset stood in for are resent, and the server still gets them.
  std::shared_ptr<StreamState> incoming;
  EXPECT_TRUE(sim.run_until(
      [&] {
        if (!incoming) incoming = sim.server().core->take_incoming(true);
        return incoming && incoming->received.size() == 600;
      },
      5 * kSecond));
}

INSTANTIATE_TEST_SUITE_P(ConnectionCore, StatelessResetTest,
                         ::testing::Values(ResetCase{"RightToken", true},
                                           ResetCase{"WrongToken", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorel::net::detail
