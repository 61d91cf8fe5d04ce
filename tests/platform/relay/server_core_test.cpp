// The relay server core driven directly: connections are ids, time is a fake clock, and every
// frame a client would read is taken from poll_writes and decoded.
#include "relay/server_core.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

#include "platform/crypto/ed25519.h"
#include "platform/relay/address_record.h"
#include "tests/platform/relay/test_key.h"

namespace vorel::relay {
namespace {

using namespace std::chrono_literals;

// Fixed Unix start time in microseconds, so record timestamps do not depend on the machine's
// clock.
constexpr uint64_t kStartUnixUs = 1'700'000'000'000'000;
constexpr uint64_t kHourUs = 3'600'000'000;

std::string text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Plays both sides around one ServerCore: the driver, which passes in bytes and time and collects
// outputs, and the clients, which sign, encode and decode frames. Tests call start() before any
// other helper that uses core_.
class Relay : public ::testing::Test {
 public:
  // Takes the config by value, so a test can still compare counters with the limits in its own
  // copy. Calling it again replaces the core and so its counters, but the clock, closed_ and
  // decoders_ carry over; table tests clear the ones they depend on.
  void start(ServerConfig config = {}) {
    config.udp_probe_port = 3478;
    // Deterministic "random" bytes: a counter, different for every call.
    config.random = [this](std::span<uint8_t> out) {
      // The counter runs on across calls and cores, giving 31, 62, 93 and so on modulo 256.
      // Because 31 is odd, the sequence repeats only after 256 bytes.
      for (auto& b : out) b = static_cast<uint8_t>(++random_counter_ * 31);
    };
    // A failed ASSERT returns from this helper only, leaving core_ as it was before the call.
    ASSERT_TRUE(validate(config));
    core_ = std::make_unique<ServerCore>(std::move(config));
  }

  // Both clocks derive from elapsed_, so they move together: 1500 ms adds 1'500'000 to the Unix
  // microseconds. Timeouts are compared with the first value, record times are built from the
  // second.
  Time now() const {
    return {Instant{} + elapsed_, kStartUnixUs + static_cast<uint64_t>(elapsed_.count()) * 1000};
  }

  // Moves the clock and runs what fell due, as a driver's timer would.
  void advance(std::chrono::milliseconds by) {
    const auto target = elapsed_ + by;
    while (true) {
      // Asked again on each pass, because handling one timeout may set another that also falls
      // before the target. Jumping straight to the target would run such chained deadlines late.
      auto next = core_->next_timeout();
      if (!next || *next > Instant{} + target) break;
      // The max keeps the clock from running backwards when a deadline already lies in the past.
      elapsed_ = std::max(elapsed_,
                          std::chrono::duration_cast<std::chrono::milliseconds>(
                              *next - Instant{}) + 0ms);
      core_->handle_timeout(now());
      drain_outputs();
    }
    // The last stretch has no deadline in it, but the core still sees the exact target time, which
    // tests at a boundary such as 499 ms plus 1 ms rely on.
    elapsed_ = target;
    core_->handle_timeout(now());
    drain_outputs();
  }

  void drain_outputs() {
    while (auto out = core_->poll_output()) {
      // Records the core's order to drop a connection, which is separate from queueing a Closing
      // frame for it. Other outputs are discarded.
      if (auto* close = std::get_if<CloseConnection>(&*out)) closed_.insert(close->connection);
    }
  }

  Status open(ConnectionId conn) {
    auto opened = core_->handle_open(conn, "192.0.2.7:" + std::to_string(conn), now());
    drain_outputs();
    return opened;
  }

  // Outputs are drained before returning, so closed_ is current as soon as the bytes are handled.
  void send(ConnectionId conn, std::span<const uint8_t> bytes) {
    core_->handle_bytes(conn, bytes, now());
    drain_outputs();
  }
  void send(ConnectionId conn, FrameType type, std::span<const uint8_t> payload) {
    send(conn, encode_frame(type, payload));
  }

  // What the connection's writer would write now, decoded; the writer then reports it written.
  std::vector<Frame> read(ConnectionId conn) {
    std::vector<Frame> out;
    // The decoder is kept per connection between reads, as a client's would be; a new core on the
    // same ids needs fresh ones.
    auto& decoder = decoders_[conn];
    for (const auto& bytes : core_->poll_writes(conn)) {
      EXPECT_TRUE(decoder.feed(bytes));
      while (auto frame = decoder.next()) out.push_back(std::move(*frame));
    }
    // Reporting the write releases the queued bytes and lets a closing connection finish. A test
    // that needs a stalled writer must therefore call poll_writes itself instead of this helper.
    core_->handle_written(conn, now());
    drain_outputs();
    return out;
  }

  Challenge read_challenge(ConnectionId conn) {
    auto frames = read(conn);
    EXPECT_EQ(frames.size(), 1u);
    // at() throws when no frame came, so the test fails here instead of reading past an empty
    // vector.
    EXPECT_EQ(frames.at(0).type, FrameType::kChallenge);
    Challenge challenge;
    std::copy_n(frames.at(0).payload.begin(), 32, challenge.begin());
    return challenge;
  }

  // Signs whatever challenge it is given, not necessarily the one sent to this connection; the
  // replay case depends on that.
  void send_auth(ConnectionId conn, const Key& k, const Challenge& challenge) {
    ClientAuth auth{k.id, crypto::ed25519_sign(k.secret, auth_message(challenge))};
    send(conn, FrameType::kClientAuth, encode_client_auth(auth));
  }

  // Opens and authenticates; returns the ServerReady.
  ServerReady connect(ConnectionId conn, const Key& k) {
    EXPECT_TRUE(open(conn));
    // The challenge has to be read first: the proof signs it, and taking it out leaves ServerReady
    // as the single frame in the next read.
    send_auth(conn, k, read_challenge(conn));
    auto frames = read(conn);
    EXPECT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames.at(0).type, FrameType::kServerReady);
    auto ready = decode_server_ready(frames.at(0).payload);
    EXPECT_TRUE(ready);
    return ready.value_or(ServerReady{});
  }

  // The size is that of the datagram alone. On the wire the frame adds the header and a 32-byte
  // peer id.
  void send_packet(ConnectionId conn, const PeerId& to, size_t size, uint8_t fill = 0x5a) {
    std::vector<uint8_t> datagram(size, fill);
    send(conn, encode_packet_frame(FrameType::kSendPacket, to, datagram));
  }

  // The reason of the Closing frame a closed client was sent, once its writer wrote it.
  std::string closing_reason(ConnectionId conn) {
    std::string reason;
    // Skips replies queued ahead of the Closing frame and returns an empty string if there is
    // none. Since read() reports the write as done, check closed_ after this call, not before.
    for (const auto& frame : read(conn)) {
      if (frame.type == FrameType::kClosing) reason = text(frame.payload);
    }
    return reason;
  }

  const ServerCounters& counters() const { return core_->counters(); }

  std::unique_ptr<ServerCore> core_;
  std::chrono::milliseconds elapsed_{0};
  uint64_t random_counter_ = 0;
  // Decoding state of the simulated clients, created on the first read of a connection.
  std::map<ConnectionId, FrameDecoder> decoders_;
  // Connections the core has ordered closed; ids stay here until a test clears the set.
  std::set<ConnectionId> closed_;
};

// --- handshake ---

TEST_F(Relay, AuthenticatedClientGetsItsObservedAddressAndTheProbePort) {
  start();
  const Key a = key(1);
  auto ready = connect(1, a);
  EXPECT_EQ(ready.udp_probe_port, 3478);
  EXPECT_EQ(ready.observed_addr, "192.0.2.7:1");
  EXPECT_EQ(core_->peer_of(1), a.id);
  EXPECT_EQ(counters().clients_connected, 1u);
  EXPECT_EQ(counters().clients_total, 1u);
  EXPECT_EQ(counters().connections, 1u);
}

TEST_F(Relay, ChallengesDifferPerConnection) {
  start();
  ASSERT_TRUE(open(1));
  ASSERT_TRUE(open(2));
  // Compares challenges within one core, so both come from consecutive parts of the counter
  // sequence.
  EXPECT_NE(read_challenge(1), read_challenge(2));
}

TEST_F(Relay, HandshakeFailuresCloseTheClientWithAReason) {
  const Key a = key(1), other = key(2);
  struct Case {
    // Each case gets both challenges, so a proof can be made for the wrong connection while the
    // key and signature are otherwise valid.
    const char* name;
    // Acts on connection 2 (connection 1 is open too, for the replay).
    std::function<void(Relay&, const Challenge& mine, const Challenge& other_connection)> act;
    const char* reason_part;
  };
  const std::vector<Case> cases = {
      {"no proof, a datagram first",
       [&](Relay& t, const Challenge&, const Challenge&) { t.send_packet(2, a.id, 10); },
       "expected ClientAuth"},
      {"signed by another key",
       [&](Relay& t, const Challenge& mine, const Challenge&) {
         ClientAuth auth{a.id, crypto::ed25519_sign(other.secret, auth_message(mine))};
         t.send(2, FrameType::kClientAuth, encode_client_auth(auth));
       },
       "signature does not verify"},
      {"replayed challenge of another connection",
       [&](Relay& t, const Challenge&, const Challenge& theirs) { t.send_auth(2, a, theirs); },
       "signature does not verify"},
      {"truncated proof",
       [&](Relay& t, const Challenge&, const Challenge&) {
         // An id takes 32 bytes and an Ed25519 signature 64, so 95 bytes is one short of a full
         // proof.
         t.send(2, FrameType::kClientAuth, std::vector<uint8_t>(95, 1));
       },
       "authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh core per case starts the counters at zero, so the exact counts below hold for one
    // failure alone.
    start();
    closed_.clear();
    decoders_.clear();
    ASSERT_TRUE(open(1));
    ASSERT_TRUE(open(2));
    // Both challenges are read before acting, which also empties the queues; what connection 2
    // reads later is then the server's reaction.
    const auto first = read_challenge(1);
    const auto second = read_challenge(2);
    c.act(*this, second, first);
    EXPECT_FALSE(core_->peer_of(2));
    EXPECT_NE(closing_reason(2).find(c.reason_part), std::string::npos);
    EXPECT_TRUE(closed_.contains(2));
    EXPECT_FALSE(core_->is_open(2));
    EXPECT_EQ(counters().handshake_failures, 1u);
    EXPECT_EQ(counters().clients_connected, 0u);
    // Connection 1 still counts although it never authenticated: connections includes open
    // handshakes, clients_connected does not.
    EXPECT_EQ(counters().connections, 1u);
  }
}

TEST_F(Relay, HandshakeTimesOut) {
  ServerConfig config;
  config.handshake_timeout = 500ms;
  start(config);
  ASSERT_TRUE(open(1));
  read_challenge(1);
  // One millisecond short of the limit nothing happens; the next step lands exactly on 500 ms,
  // which already counts as timed out.
  advance(499ms);
  EXPECT_TRUE(core_->is_open(1));
  advance(1ms);
  EXPECT_NE(closing_reason(1).find("handshake timed out"), std::string::npos);
  EXPECT_TRUE(closed_.contains(1));
  EXPECT_EQ(counters().handshake_timeouts, 1u);
}

// --- forwarding ---

TEST_F(Relay, ForwardsDatagramsWithTheSendersIdAndReportsMissingPeers) {
  start();
  const Key a = key(1), b = key(2), absent = key(3);
  connect(1, a);
  connect(2, b);
  send_packet(1, b.id, 1200, 0x11);
  auto frames = read(2);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, FrameType::kRecvPacket);
  // The forwarded payload is the sender's 32-byte id followed by the datagram. The id in
  // SendPacket names the destination, so the server has to swap it for the sender's.
  ASSERT_EQ(frames[0].payload.size(), 32u + 1200u);
  EXPECT_TRUE(std::equal(a.id.begin(), a.id.end(), frames[0].payload.begin()));
  EXPECT_EQ(frames[0].payload.back(), 0x11);

  // The sender learns of a missing destination through PeerGone, which carries the absent id so it
  // can tell which peer is meant.
  send_packet(1, absent.id, 100);
  frames = read(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, FrameType::kPeerGone);
  EXPECT_TRUE(std::equal(absent.id.begin(), absent.id.end(), frames[0].payload.begin()));

  EXPECT_EQ(counters().datagrams_forwarded, 1u);
  // Counts datagram bytes only; the frame header and the id are left out, hence 1200 and not 1237.
  EXPECT_EQ(counters().bytes_forwarded, 1200u);
  EXPECT_EQ(counters().dropped_no_destination, 1u);
}

TEST_F(Relay, PingIsAnsweredWithPong) {
  start();
  connect(1, key(1));
  const std::vector<uint8_t> ping = {1, 2, 3, 4, 5, 6, 7, 8};
  send(1, FrameType::kPing, ping);
  auto frames = read(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, FrameType::kPong);
  EXPECT_EQ(frames[0].payload, ping);
}

TEST_F(Relay, NewerConnectionOfAnIdReplacesTheOlder) {
  start();
  const Key a = key(1), b = key(2);
  connect(1, a);
  connect(2, b);
  // Same key as connection 2, so the id now maps to connection 3 and the older connection is told
  // why it ends.
  connect(3, b);
  EXPECT_EQ(closing_reason(2), "replaced by a newer connection");
  EXPECT_TRUE(closed_.contains(2));
  EXPECT_EQ(counters().clients_replaced, 1u);
  EXPECT_EQ(counters().clients_connected, 2u);
  send_packet(1, b.id, 10);
  auto frames = read(3);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, FrameType::kRecvPacket);
  // The old connection ending later does not unmap the new one.
  core_->handle_closed(2, now());
  // If closing connection 2 removed the mapping by id alone, this datagram would find no
  // destination.
  send_packet(1, b.id, 10);
  EXPECT_EQ(read(3).size(), 1u);
}

// --- limits ---

TEST_F(Relay, RefusesConnectionsPastTheMaximum) {
  ServerConfig config;
  config.max_clients = 2;
  start(config);
  // Neither connection authenticates, so the limit covers connections still in their handshake
  // too.
  ASSERT_TRUE(open(1));
  ASSERT_TRUE(open(2));
  auto refused = open(3);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("capacity"), std::string::npos);
  EXPECT_EQ(counters().connections_refused, 1u);
  // Ending one connection frees its place at once.
  core_->handle_closed(1, now());
  EXPECT_TRUE(open(3));
}

TEST_F(Relay, SlowReaderLosesDatagramsNotMemory) {
  ServerConfig config;
  config.client_queue_bytes = 128 * 1024;
  start(config);
  const Key a = key(1), b = key(2);
  connect(1, a);
  connect(2, b);
  // 200 datagrams of 1 KiB to a reader that takes nothing.
  for (int i = 0; i < 200; ++i) send_packet(1, b.id, 1024);
  // With a 5-byte header a frame is 1061 bytes, so 131072 bytes hold 123 frames (130503 bytes) and
  // the other 77 of the 200 are dropped.
  const size_t frame = kFrameHeaderSize + 32 + 1024;
  const size_t fits = config.client_queue_bytes / frame;
  // Forwarded means queued for the receiver: the count rises although nothing has been written
  // yet.
  EXPECT_EQ(counters().datagrams_forwarded, fits);
  EXPECT_EQ(counters().dropped_queue_full, 200 - fits);
  EXPECT_LE(core_->queued_bytes(), config.client_queue_bytes + 1024);
  // Frames being written still count: taking them without finishing frees nothing.
  auto taken = core_->poll_writes(2);
  EXPECT_EQ(taken.size(), fits);
  send_packet(1, b.id, 1024);
  EXPECT_EQ(counters().dropped_queue_full, 200 - fits + 1);
  // Only the finished write frees the space, and the next datagram is accepted again.
  core_->handle_written(2, now());
  send_packet(1, b.id, 1024);
  EXPECT_EQ(counters().datagrams_forwarded, fits + 1);
}

TEST_F(Relay, RelayWideQueueBoundDropsDatagrams) {
  ServerConfig config;
  config.client_queue_bytes = 128 * 1024;
  // 100 frames of 1061 bytes fit either reader's own 131072, but 200 make 212200, more than the
  // 163840 allowed in total. So the drops come from the shared bound and not from a reader's
  // queue.
  config.total_queue_bytes = 160 * 1024;
  start(config);
  const Key a = key(1), b = key(2), c = key(3);
  connect(1, a);
  connect(2, b);
  connect(3, c);
  for (int i = 0; i < 100; ++i) send_packet(1, b.id, 1024);
  for (int i = 0; i < 100; ++i) send_packet(1, c.id, 1024);
  EXPECT_GT(counters().dropped_relay_queue_full, 0u);
  EXPECT_LE(core_->queued_bytes(), config.total_queue_bytes);
}

TEST_F(Relay, RateLimitDropsDatagramsOverTheBucket) {
  ServerConfig config;
  config.rate_limit_bytes_per_sec = 100'000;
  config.rate_limit_burst_bytes = 100'000;
  start(config);
  const Key a = key(1), b = key(2);
  connect(1, a);
  connect(2, b);
  const size_t frame = kFrameHeaderSize + 32 + 963;  // 1000 bytes a frame
  // The clock stands still while sending, so nothing refills: the full bucket of 100'000 passes
  // 100 frames and the other 50 are dropped. The limit counts whole frames, not just datagram
  // bytes.
  for (int i = 0; i < 150; ++i) send_packet(1, b.id, 963);
  EXPECT_EQ(counters().datagrams_forwarded, 100'000 / frame);
  EXPECT_EQ(counters().dropped_rate_limited, 150 - 100'000 / frame);
  advance(500ms);  // half a second refills half the bucket
  for (int i = 0; i < 100; ++i) send_packet(1, b.id, 963);
  // 500 ms at 100'000 bytes a second brings 50'000 bytes, or 50 more frames. The receiver never
  // reads, so all 150 must also fit its default queue.
  EXPECT_EQ(counters().datagrams_forwarded, 150u);
}

TEST_F(Relay, LargestDatagramPassesUnderATinyRate) {
  ServerConfig config;
  config.rate_limit_bytes_per_sec = 1000;
  start(config);
  const Key a = key(1), b = key(2);
  connect(1, a);
  connect(2, b);
  // However low the rate, the bucket must hold one frame of the largest datagram, or such a
  // datagram could never pass. It leaves too little for even a 1-byte datagram right after.
  send_packet(1, b.id, kMaxDatagram);
  send_packet(1, b.id, 1);
  EXPECT_EQ(counters().datagrams_forwarded, 1u);
  EXPECT_EQ(counters().dropped_rate_limited, 1u);
}

TEST_F(Relay, BadFramesCloseTheClient) {
  const Key a = key(1);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* reason_part;
  };
  // One byte over the limit. The case sends just the type and the big-endian length, so the
  // refusal must come from the header, before any payload is buffered.
  const uint32_t big = kMaxFramePayload + 1;
  const std::vector<Case> cases = {
      {"oversized frame", {0x04, uint8_t(big >> 24), uint8_t(big >> 16), uint8_t(big >> 8),
                           uint8_t(big)}, "exceeds the limit"},
      {"unknown type", {0x42, 0, 0, 0, 0}, "unknown frame type"},
      {"server-only frame", encode_frame(FrameType::kRecvPacket, std::vector<uint8_t>(40)),
       "unexpected frame"},
      {"empty datagram", encode_frame(FrameType::kSendPacket, std::vector<uint8_t>(32)),
       "malformed SendPacket"},
      {"short ping", encode_frame(FrameType::kPing, std::vector<uint8_t>(7)), "unexpected frame"},
      {"short lookup", encode_frame(FrameType::kLookup, std::vector<uint8_t>(35)),
       "malformed Lookup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    closed_.clear();
    decoders_.clear();
    connect(1, a);
    // The client is authenticated by now, so these are errors in an established session and count
    // as malformed_frames, not handshake failures. The short SendPacket has an id but no data, and
    // the short Lookup lacks one of 4 + 32 bytes.
    send(1, c.bytes);
    EXPECT_NE(closing_reason(1).find(c.reason_part), std::string::npos);
    EXPECT_TRUE(closed_.contains(1));
    EXPECT_EQ(counters().malformed_frames, 1u);
    EXPECT_EQ(counters().clients_connected, 0u);
  }
}

TEST_F(Relay, IdleClientIsPingedAndClosedWithoutPong) {
  start();
  connect(1, key(1));
  connect(2, key(2));
  advance(15s);
  for (ConnectionId conn : {1, 2}) {
    auto frames = read(conn);
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(frames[0].type, FrameType::kPing);
    // Only connection 1 answers, echoing the payload it got; connection 2 reads its Ping too, so
    // silence is the sole difference between them.
    if (conn == 1) send(1, FrameType::kPong, frames[0].payload);
  }
  // Checked before time moves on, since further idle time can bring more pings.
  EXPECT_EQ(counters().pings_sent, 2u);
  advance(15s);
  EXPECT_TRUE(core_->is_open(1));
  EXPECT_NE(closing_reason(2).find("no Pong"), std::string::npos);
  EXPECT_TRUE(closed_.contains(2));
  EXPECT_EQ(counters().ping_timeouts, 1u);
}

TEST_F(Relay, TrafficPutsTheIdlePingOff) {
  start();
  connect(1, key(1));
  // Forty seconds pass in all, well beyond the 15 s after which a silent client is pinged, but no
  // gap between frames exceeds 10 s.
  for (int i = 0; i < 4; ++i) {
    advance(10s);
    send(1, FrameType::kPing, std::vector<uint8_t>(8));
    EXPECT_EQ(read(1).size(), 1u);  // only the Pong
  }
  EXPECT_EQ(counters().pings_sent, 0u);
}

TEST_F(Relay, ClientThatNeverReadsItsRepliesIsClosed) {
  start();
  connect(1, key(1));
  const size_t pong = kFrameHeaderSize + 8;
  // A Pong takes 13 bytes with its header; the loop sends one Ping more than the control queue has
  // room for Pongs.
  for (size_t i = 0; i < ServerConfig{}.control_queue_bytes / pong + 1; ++i) {
    send(1, FrameType::kPing, std::vector<uint8_t>(8));
  }
  EXPECT_EQ(counters().control_queue_overflows, 1u);
  // The Closing frame still reaches the client although the control queue was already full.
  EXPECT_NE(closing_reason(1).find("does not read its replies"), std::string::npos);
}

TEST_F(Relay, PeerGoneNoticesAreDroppedWhenTheyDoNotFit) {
  start();
  connect(1, key(1));
  // Datagrams to thousands of absent ids, never reading the notices.
  for (uint32_t i = 0; i < 5000; ++i) {
    PeerId to{};
    // Writing the loop counter into the first four bytes gives 5000 distinct ids.
    std::memcpy(to.data(), &i, sizeof i);
    send_packet(1, to, 1);
  }
  // Unlike unread Pongs, notices that do not fit are dropped and the client stays connected.
  EXPECT_TRUE(core_->is_open(1));
  EXPECT_EQ(counters().dropped_no_destination, 5000u);
  EXPECT_GT(counters().peer_gone_dropped, 0u);
  EXPECT_LE(core_->queued_bytes(), ServerConfig{}.control_queue_bytes);
}

TEST_F(Relay, ClosingClientThatDoesNotDrainIsClosedAfterTheLinger) {
  ServerConfig config;
  config.close_linger = 300ms;
  start(config);
  const Key b = key(2);
  connect(2, b);
  // An unknown frame type is used here just to make the server start closing.
  send(2, std::vector<uint8_t>{0x42});
  (void)core_->poll_writes(2);  // the writer takes the Closing frame and never finishes
  advance(299ms);
  EXPECT_FALSE(closed_.contains(2));
  advance(1ms);
  EXPECT_TRUE(closed_.contains(2));
  // Forcing the close also releases the frame the writer had taken but never reported written.
  EXPECT_EQ(core_->queued_bytes(), 0u);
  EXPECT_EQ(counters().connections, 0u);
}

// --- records ---

class Records : public Relay {
 public:
  // The signer and the id are separate so that forged records can be made. Both offsets count from
  // the current fake time, so the expiry does not shift with the timestamp.
  std::vector<uint8_t> record(const Key& signer, const PeerId& id, int64_t ts_offset_us,
                              uint64_t lifetime_us) {
    AddressRecord r;
    r.id = id;
    // A negative offset works through unsigned wrap-around: adding -1000 subtracts one
    // millisecond.
    r.timestamp_us = now().unix_us + ts_offset_us;
    r.expires_us = now().unix_us + lifetime_us;
    r.relay_url = "https://relay.test/";
    r.direct_addresses = {"198.51.100.4:7000"};
    return *sign_record(r, signer.secret);
  }

  // PublishResult: status and reason.
  std::pair<uint8_t, std::string> publish(ConnectionId conn, const std::vector<uint8_t>& bytes) {
    send(conn, FrameType::kPublish, bytes);
    // Expects exactly one frame, so the connection must have no unread frames when this is called.
    auto frames = read(conn);
    EXPECT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames.at(0).type, FrameType::kPublishResult);
    const auto& p = frames.at(0).payload;
    // The first payload byte is the status, 0 for stored and 1 for refused; the rest is the reason
    // text.
    return {p.at(0), std::string(p.begin() + 1, p.end())};
  }

  // The record bytes of a LookupResult (empty: none), after checking the request number.
  std::vector<uint8_t> lookup(ConnectionId conn, const PeerId& id, uint32_t request = 77) {
    // The request number goes big-endian in front of the id: 77 becomes 00 00 00 4d. The server
    // must echo these four bytes, which lets a client match answers to requests.
    std::vector<uint8_t> payload = {uint8_t(request >> 24), uint8_t(request >> 16),
                                    uint8_t(request >> 8), uint8_t(request)};
    payload.insert(payload.end(), id.begin(), id.end());
    send(conn, FrameType::kLookup, payload);
    auto frames = read(conn);
    EXPECT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames.at(0).type, FrameType::kLookupResult);
    const auto& p = frames.at(0).payload;
    EXPECT_TRUE(std::equal(payload.begin(), payload.begin() + 4, p.begin()));
    return {p.begin() + 4, p.end()};
  }
};

TEST_F(Records, StoredRecordIsFoundByOthers) {
  start();
  const Key a = key(1), b = key(2);
  connect(1, a);
  connect(2, b);
  // Asked before publishing to produce the one counted miss.
  EXPECT_TRUE(lookup(2, a.id).empty());
  const auto bytes = record(a, a.id, 0, kHourUs);
  EXPECT_EQ(publish(1, bytes).first, 0);
  // The bytes must come back unchanged, so that a reader can check the publisher's signature
  // itself.
  EXPECT_EQ(lookup(2, a.id), bytes);
  EXPECT_EQ(counters().records, 1u);
  EXPECT_EQ(counters().records_stored, 1u);
  EXPECT_EQ(counters().lookups_hits, 1u);
  EXPECT_EQ(counters().lookups_misses, 1u);
}

TEST_F(Records, RefusesRecordsThatAreNotRightfullyNewAndCurrent) {
  const Key a = key(1), b = key(2);
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>(Records&)> make;
    const char* reason_part;
  };
  const std::vector<Case> cases = {
      {"forged: a's id signed by b",
       [&](Records& t) { return t.record(b, a.id, 0, kHourUs); }, "signature"},
      {"someone else's record", [&](Records& t) { return t.record(b, b.id, 0, kHourUs); },
       "not of the publishing client"},
      {"expired", [&](Records& t) { return t.record(a, a.id, -2 * int64_t(kHourUs), 0); },
       "expired"},
      {"expiring over 24 h ahead",
       [&](Records& t) { return t.record(a, a.id, 0, 25 * kHourUs); }, "24 h"},
      {"older than the stored one",
       [&](Records& t) { return t.record(a, a.id, -1000, kHourUs); }, "not newer"},
      {"as old as the stored one",
       [&](Records& t) { return t.record(a, a.id, 0, kHourUs); }, "not newer"},
      {"garbage", [](Records&) { return std::vector<uint8_t>(200, 7); }, "invalid record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    decoders_.clear();
    connect(1, a);
    // The clock does not move after this, so a case with offset 0 has exactly the stored
    // timestamp. The expired and over-24 h cases are therefore not newer either, yet must be
    // refused for their expiry, which fixes the order of the checks.
    const auto stored = record(a, a.id, 0, kHourUs);
    ASSERT_EQ(publish(1, stored).first, 0);
    auto [status, reason] = publish(1, c.make(*this));
    EXPECT_EQ(status, 1);
    EXPECT_NE(reason.find(c.reason_part), std::string::npos) << reason;
    // A refused publish must leave the stored record untouched.
    EXPECT_EQ(lookup(1, a.id), stored);
    EXPECT_EQ(counters().publishes_refused, 1u);
  }
}

TEST_F(Records, NewerRecordReplacesTheStoredOne) {
  start();
  const Key a = key(1);
  connect(1, a);
  ASSERT_EQ(publish(1, record(a, a.id, 0, kHourUs)).first, 0);
  // One microsecond newer is enough to replace the record.
  const auto newer = record(a, a.id, 1, 2 * kHourUs);
  ASSERT_EQ(publish(1, newer).first, 0);
  EXPECT_EQ(lookup(1, a.id), newer);
  EXPECT_EQ(counters().records, 1u);
}

TEST_F(Records, ExpiredRecordIsGone) {
  start();
  const Key a = key(1), b = key(2);
  connect(1, a);
  const auto bytes = record(a, a.id, 0, 60'000'000);
  ASSERT_EQ(publish(1, bytes).first, 0);
  advance(59'999ms);
  // Connected only now, because a client silent through the whole wait would have been closed.
  connect(2, b);  // the publisher went quiet and was closed meanwhile; its record stays
  EXPECT_EQ(lookup(2, a.id), bytes);
  advance(1ms);
  // Checked before the lookup: the timer removes the record when its 60 s are reached, without
  // anyone asking for it.
  EXPECT_EQ(counters().records, 0u);
  EXPECT_EQ(counters().records_expired, 1u);
  EXPECT_TRUE(lookup(2, a.id).empty());
}

TEST_F(Records, StoreBoundRefusesNewIdsButTakesUpdates) {
  ServerConfig config;
  config.max_records = 2;
  start(config);
  const Key a = key(1), b = key(2), c = key(3);
  connect(1, a);
  connect(2, b);
  connect(3, c);
  ASSERT_EQ(publish(1, record(a, a.id, 0, kHourUs)).first, 0);
  ASSERT_EQ(publish(2, record(b, b.id, 0, kHourUs)).first, 0);
  auto [status, reason] = publish(3, record(c, c.id, 0, kHourUs));
  EXPECT_EQ(status, 1);
  EXPECT_NE(reason.find("full"), std::string::npos);
  EXPECT_EQ(counters().publishes_refused_store_full, 1u);
  // The store is full, but this id already has a place, so a newer record of it takes no further
  // room.
  EXPECT_EQ(publish(1, record(a, a.id, 5, kHourUs)).first, 0);
  EXPECT_EQ(counters().records, 2u);
}

TEST(ServerConfigCheck, RefusesUnusableSettings) {
  using Edit = std::function<void(ServerConfig&)>;
  const std::vector<std::pair<const char*, Edit>> cases = {
      {"no clients", [](auto& c) { c.max_clients = 0; }},
      {"queue below one datagram", [](auto& c) { c.client_queue_bytes = 60'000; }},
      {"tiny control queue", [](auto& c) { c.control_queue_bytes = 100; }},
      {"total below one client", [](auto& c) { c.total_queue_bytes = 1; }},
      {"zero handshake time", [](auto& c) { c.handshake_timeout = 0ms; }},
      {"no records", [](auto& c) { c.max_records = 0; }},
  };
  for (const auto& [name, edit] : cases) {
    SCOPED_TRACE(name);
    ServerConfig config;
    // Breaks one setting of an otherwise default config. The final check that the defaults pass
    // shows that the edit alone causes each refusal.
    edit(config);
    auto checked = validate(config);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), ErrorKind::kInvalidArgument);
  }
  EXPECT_TRUE(validate(ServerConfig{}));
}

}  // namespace
}  // namespace vorel::relay
