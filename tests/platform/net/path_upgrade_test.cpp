// The direct-path search between two ends of a relayed connection, on a simulated network:
// the relay always delivers, and each end sits behind a NAT whose mapping is the same for every
// destination while its filter lets in only what answers a datagram sent to that exact address
// (a "port-restricted" NAT), or lets nothing in at all. As Linux's NAT does, a datagram that
// arrives before its host sent anything to that source leaves an entry behind, and the host's
// first datagram to that source then leaves from another port.
#include "platform/net/detail/path_upgrade.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <map>
#include <random>
#include <set>

namespace vorel::net::detail {
namespace {

SocketAddr addr(const char* text) { return *SocketAddr::parse(text); }

PathSecret secret_of(uint8_t seed) {
  std::array<uint8_t, 32> key;
  key.fill(seed);
  return PathSecret::from_key(key);
}

TEST(PathMessage, RoundTripsAndRefusesWhatThePeerDidNotMake) {
  const PathSecret secret = secret_of(1);
  PathMessage call;
  call.kind = PathMessageKind::kCallMe;
  call.wants_reply = true;
  call.candidates = {addr("10.0.0.2:4000"), addr("[2001:db8::1]:4000")};
  call.varying_mapping = addr("198.51.100.9:0");
  const auto bytes = encode_path_message(secret, true, call);
  EXPECT_EQ(path_message_tag(bytes), secret.tag);

  auto back = decode_path_message(secret, true, bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->kind, PathMessageKind::kCallMe);
  EXPECT_TRUE(back->wants_reply);
  EXPECT_EQ(back->candidates, call.candidates);
  EXPECT_EQ(back->varying_mapping, call.varying_mapping);

  // Another key, the sender's own role (a message reflected back), or one flipped bit.
  EXPECT_FALSE(decode_path_message(secret_of(2), true, bytes).has_value());
  EXPECT_FALSE(decode_path_message(secret, false, bytes).has_value());
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto tampered = bytes;
    tampered[i] ^= 0x01;
    EXPECT_FALSE(decode_path_message(secret, true, tampered).has_value()) << "byte " << i;
  }
  auto truncated = bytes;
  truncated.pop_back();
  EXPECT_FALSE(path_message_tag(truncated).has_value());

  PathMessage answer;
  answer.kind = PathMessageKind::kAnswer;
  answer.observed = addr("198.51.100.7:61000");
  auto answered = decode_path_message(secret, false, encode_path_message(secret, false, answer));
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->observed, answer.observed);
}

TEST(PathMessage, AtMostEightCandidatesGoOut) {
  const PathSecret secret = secret_of(1);
  PathMessage call;
  call.kind = PathMessageKind::kCallMe;
  for (int i = 0; i < 20; ++i) call.candidates.push_back(addr("10.0.0.2:4000"));
  auto back = decode_path_message(secret, true, encode_path_message(secret, true, call));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->candidates.size(), kMostCandidates);
}

// Two ends, each with a public address behind its own NAT, and a relay between them. A NAT
// maps each of its host's sockets to one public port for every destination, or, when
// `symmetric`, each socket and destination to a random port of its own.
struct World {
  struct End {
    std::unique_ptr<PathUpgrade> upgrade;
    SocketAddr public_addr;
    bool symmetric = false;
    std::map<std::string, SocketAddr> source_toward;  // its NAT's mappings, by socket and destination
    std::map<std::string, uint16_t> admits;           // by mapped source and remote: the socket
    std::set<std::string> arrived_unasked;            // sources whose datagrams were dropped
    bool reachable = true;                            // false: its NAT lets nothing in
    std::mt19937 ports{42};

    // The address a datagram from `socket` of this end to `dest` leaves with.
    SocketAddr source_for(uint16_t socket, const SocketAddr& dest) {
      const std::string key = std::to_string(socket) + ">" + dest.to_string();
      if (auto it = source_toward.find(key); it != source_toward.end()) return it->second;
      uint16_t port = uint16_t(public_addr.port() + socket);
      if (symmetric) {
        port = uint16_t(std::uniform_int_distribution<int>(1024, 65535)(ports));
      } else if (arrived_unasked.count(dest.to_string()) > 0) {
        ++port;  // the entry left behind takes the usual port
      }
      const SocketAddr source = public_addr.with_port(port);
      admits[source.to_string() + "<" + dest.to_string()] = socket;
      return source_toward[key] = source;
    }
  };
  struct InFlight {
    int to;  // index of the receiving end
    std::vector<uint8_t> datagram;
    std::optional<SocketAddr> from;  // empty: through the relay
    uint16_t socket = 0;             // the receiving end's socket
  };

  static constexpr Duration kOneWay = 10 * kMillisecond;
  Timestamp now = kSecond;
  End ends[2];
  std::multimap<Timestamp, InFlight> wire;
  bool direct_cut = false;  // every direct datagram is lost
  size_t datagrams_sent[2] = {0, 0};

  explicit World(bool symmetric0 = false, bool symmetric1 = false) {
    const PathSecret secret = secret_of(7);
    ends[0].public_addr = addr("198.51.100.1:40000");
    ends[1].public_addr = addr("203.0.113.1:50000");
    ends[0].symmetric = symmetric0;
    ends[1].symmetric = symmetric1;
    for (int i = 0; i < 2; ++i) {
      PathUpgrade::OwnAddresses own;
      if (ends[i].symmetric) {
        own.varying_mapping = ends[i].public_addr.with_port(0);
      } else {
        own.candidates = {ends[i].public_addr};
      }
      ends[i].upgrade = std::make_unique<PathUpgrade>(secret, i == 0, PathUpgrade::Families::kIpv4,
                                                      [own] { return own; });
    }
  }

  void dispatch(int from, std::vector<PathUpgrade::Send>& sends) {
    const int to = 1 - from;
    datagrams_sent[from] += sends.size();
    for (auto& send : sends) {
      if (!send.to) {
        wire.insert({now + kOneWay, {to, std::move(send.datagram), std::nullopt}});
        continue;
      }
      EXPECT_TRUE(ends[from].upgrade->wants_spare(send.socket) || send.socket == 0);
      const SocketAddr source = ends[from].source_for(send.socket, *send.to);
      if (send.hop_limit != 0 || direct_cut) continue;  // dies past our own NAT
      End& peer = ends[to];
      if (!(send.to->with_port(0) == peer.public_addr.with_port(0))) continue;
      auto admitted = peer.admits.find(send.to->to_string() + "<" + source.to_string());
      if (peer.reachable && admitted != peer.admits.end()) {
        wire.insert({now + kOneWay, {to, std::move(send.datagram), source, admitted->second}});
      } else {
        peer.arrived_unasked.insert(source.to_string());
      }
    }
    sends.clear();
  }

  void start() {
    std::vector<PathUpgrade::Send> sends;
    ends[0].upgrade->start(now, sends);
    dispatch(0, sends);
  }

  // Runs deliveries and timers up to `until`.
  void run_until(Timestamp until) {
    std::vector<PathUpgrade::Send> sends;
    for (;;) {
      Timestamp next = until;
      if (!wire.empty()) next = std::min(next, wire.begin()->first);
      for (auto& end : ends) next = std::min(next, end.upgrade->deadline());
      if (next >= until) break;
      now = std::max(now, next);
      if (!wire.empty() && wire.begin()->first <= now) {
        auto delivery = std::move(wire.begin()->second);
        wire.erase(wire.begin());
        EXPECT_TRUE(ends[delivery.to].upgrade->receive(delivery.datagram, delivery.from,
                                                       2 * kOneWay, now, sends, delivery.socket));
        dispatch(delivery.to, sends);
      }
      for (int i = 0; i < 2; ++i) {
        if (ends[i].upgrade->deadline() <= now) {
          ends[i].upgrade->tick(now, sends);
          dispatch(i, sends);
        }
      }
    }
    now = until;
  }
};

TEST(PathUpgrade, TwoPortRestrictedNatsFindTheDirectPathWithinASecond) {
  World world;
  world.start();
  world.run_until(world.now + kSecond);
  EXPECT_EQ(world.ends[0].upgrade->direct(), world.ends[1].public_addr);
  EXPECT_EQ(world.ends[1].upgrade->direct(), world.ends[0].public_addr);
  EXPECT_EQ(world.ends[0].upgrade->attempts(), 1u);
  EXPECT_EQ(world.ends[1].upgrade->attempts(), 1u);
  // Keep-alive probes hold the path while it answers.
  world.run_until(world.now + 30 * kSecond);
  EXPECT_TRUE(world.ends[0].upgrade->direct().has_value());
  EXPECT_TRUE(world.ends[1].upgrade->direct().has_value());
}

// A symmetric NAT on either side of a port-restricted one: the symmetric end's spare sockets
// hold many mappings toward the peer, and one of the peer's probes of random ports hits one.
// A window misses with a chance of about 1 in 3,000, so two are allowed for.
TEST(PathUpgrade, ASymmetricNatMeetsAPortRestrictedOneThroughSpareSockets) {
  for (const int hard : {0, 1}) {
    SCOPED_TRACE(hard == 0 ? "the dialler's NAT is symmetric" : "the acceptor's NAT is symmetric");
    World world(hard == 0, hard == 1);
    world.start();
    world.run_until(world.now + PathUpgrade::kProbeWindow + PathUpgrade::kFirstRetry + kSecond);
    const PathUpgrade& symmetric = *world.ends[hard].upgrade;
    const PathUpgrade& restricted = *world.ends[1 - hard].upgrade;
    ASSERT_TRUE(symmetric.direct().has_value());
    ASSERT_TRUE(restricted.direct().has_value());
    EXPECT_EQ(symmetric.direct(), world.ends[1 - hard].public_addr);
    EXPECT_EQ(restricted.direct()->with_port(0), world.ends[hard].public_addr.with_port(0));
    EXPECT_NE(symmetric.direct_socket(), 0);
    // Only the socket carrying the path stays open.
    EXPECT_EQ(symmetric.spares_wanted(), 0);
    for (uint16_t i = 1; i <= PathUpgrade::kMostSpares; ++i) {
      EXPECT_EQ(symmetric.wants_spare(i), i == symmetric.direct_socket()) << i;
    }
    // The path holds: its keep-alive probes leave from that socket too.
    world.run_until(world.now + 10 * kSecond);
    EXPECT_TRUE(symmetric.direct().has_value());
    EXPECT_TRUE(restricted.direct().has_value());
  }
}

TEST(PathUpgrade, TwoSymmetricNatsStayRelayedWithoutSpareSocketsOrRandomPorts) {
  World world(true, true);
  world.start();
  world.run_until(world.now + PathUpgrade::kProbeWindow + kSecond);
  EXPECT_FALSE(world.ends[0].upgrade->direct().has_value());
  EXPECT_FALSE(world.ends[1].upgrade->direct().has_value());
  // No candidates to probe, no spares to prime, no ports to guess: the calls alone went out.
  EXPECT_LT(world.datagrams_sent[0] + world.datagrams_sent[1], 10u);
}

TEST(PathUpgrade, APeerClaimingAVaryingMappingGetsABoundedNumberOfRandomPortProbes) {
  const PathSecret secret = secret_of(5);
  PathUpgrade acceptor(secret, false, PathUpgrade::Families::kIpv4,
                       [] { return PathUpgrade::OwnAddresses{{addr("198.51.100.1:40000")}}; });
  PathMessage call;
  call.kind = PathMessageKind::kCallMe;
  call.wants_reply = true;
  call.varying_mapping = addr("192.0.2.99:0");
  std::vector<PathUpgrade::Send> sends;
  Timestamp now = kSecond;
  ASSERT_TRUE(acceptor.receive(encode_path_message(secret, true, call), std::nullopt, 0, now, sends));
  size_t toward_claimed = 0;
  for (; acceptor.deadline() != kNever && now < 10 * kSecond; now = acceptor.deadline()) {
    acceptor.tick(now, sends);
  }
  for (const auto& send : sends) {
    toward_claimed += send.to && send.to->with_port(0) == addr("192.0.2.99:0");
  }
  EXPECT_EQ(toward_claimed, PathUpgrade::kMostSprayProbes);
  EXPECT_EQ(acceptor.attempts(), 1u);
}

TEST(PathUpgrade, APeerThatLetsNothingInStaysRelayedAndTheDiallerTriesAgainLater) {
  World world;
  world.ends[1].reachable = false;
  world.start();
  world.run_until(world.now + PathUpgrade::kProbeWindow + kSecond);
  EXPECT_FALSE(world.ends[0].upgrade->direct().has_value());
  EXPECT_FALSE(world.ends[1].upgrade->direct().has_value());
  EXPECT_EQ(world.ends[0].upgrade->attempts(), 1u);
  // Nothing more goes out until the retry, which then opens a second window.
  EXPECT_EQ(world.ends[0].upgrade->deadline(), kSecond + PathUpgrade::kFirstRetry);
  world.run_until(kSecond + PathUpgrade::kFirstRetry + kSecond);
  EXPECT_EQ(world.ends[0].upgrade->attempts(), 2u);
}

TEST(PathUpgrade, ADirectPathThatStopsAnsweringFallsBackAndIsFoundAgain) {
  World world;
  world.start();
  world.run_until(world.now + kSecond);
  ASSERT_TRUE(world.ends[0].upgrade->direct().has_value());
  world.direct_cut = true;
  const Timestamp cut = world.now;
  world.run_until(cut + PathUpgrade::kPathTimeout + 2 * PathUpgrade::kKeepAliveInterval);
  EXPECT_FALSE(world.ends[0].upgrade->direct().has_value());
  EXPECT_FALSE(world.ends[1].upgrade->direct().has_value());
  world.direct_cut = false;
  world.run_until(world.now + PathUpgrade::kFirstRetry + kSecond);
  EXPECT_TRUE(world.ends[0].upgrade->direct().has_value());
  EXPECT_TRUE(world.ends[1].upgrade->direct().has_value());
}

TEST(PathUpgrade, NobodyWithoutTheKeyMovesThePathAndAnAnswerCountsOnlyFromTheProbedAddress) {
  const PathSecret secret = secret_of(7);
  const SocketAddr peer = addr("203.0.113.1:50000");
  const SocketAddr attacker = addr("192.0.2.66:6666");
  PathUpgrade dialler(secret, true, PathUpgrade::Families::kIpv4, [] { return PathUpgrade::OwnAddresses{{addr("198.51.100.1:40000")}}; });
  std::vector<PathUpgrade::Send> sends;
  Timestamp now = kSecond;
  dialler.start(now, sends);
  PathMessage reply;
  reply.kind = PathMessageKind::kCallMe;
  reply.candidates = {peer};
  ASSERT_TRUE(dialler.receive(encode_path_message(secret, false, reply), std::nullopt, 0, now, sends));
  sends.clear();
  dialler.tick(now, sends);  // the primer, which never reaches the peer
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].hop_limit, PathUpgrade::kPrimerHops);
  sends.clear();
  now += PathUpgrade::kPrimerLead;
  dialler.tick(now, sends);
  ASSERT_EQ(sends.size(), 1u);
  ASSERT_EQ(sends[0].to, peer);
  EXPECT_EQ(sends[0].hop_limit, 0);
  auto probe = decode_path_message(secret, true, sends[0].datagram);
  ASSERT_TRUE(probe.has_value());

  // What the peer answers, made with another key, is refused outright.
  PathMessage answer;
  answer.kind = PathMessageKind::kAnswer;
  answer.transaction = probe->transaction;
  answer.observed = addr("198.51.100.1:40000");
  EXPECT_FALSE(dialler.receive(encode_path_message(secret_of(9), false, answer), peer, 0, now, sends));
  // The genuine answer replayed from another address does not make that address the path.
  const auto genuine = encode_path_message(secret, false, answer);
  EXPECT_TRUE(dialler.receive(genuine, attacker, 0, now, sends));
  EXPECT_FALSE(dialler.direct().has_value());
  // From the probed address it does.
  EXPECT_TRUE(dialler.receive(genuine, peer, 0, now, sends));
  EXPECT_EQ(dialler.direct(), peer);
}

TEST(PathUpgrade, AHostilePeerGetsOneProbingWindowPerCooldownAndFewAnswers) {
  const PathSecret secret = secret_of(3);
  PathUpgrade acceptor(secret, false, PathUpgrade::Families::kIpv4, [] { return PathUpgrade::OwnAddresses{}; });
  std::vector<PathUpgrade::Send> sends;
  PathMessage call;
  call.kind = PathMessageKind::kCallMe;
  call.wants_reply = true;
  for (int i = 0; i < 8; ++i) call.candidates.push_back(addr("192.0.2.1:1000"));
  Timestamp now = kSecond;
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(acceptor.receive(encode_path_message(secret, true, call), std::nullopt, 0, now, sends));
  }
  EXPECT_EQ(acceptor.attempts(), 1u);
  now += PathUpgrade::kAcceptorCooldown;
  acceptor.receive(encode_path_message(secret, true, call), std::nullopt, 0, now, sends);
  EXPECT_EQ(acceptor.attempts(), 2u);

  sends.clear();
  PathMessage probe;
  probe.kind = PathMessageKind::kProbe;
  for (int i = 0; i < 1000; ++i) {
    probe.transaction[0] = uint8_t(i);
    acceptor.receive(encode_path_message(secret, true, probe), addr("192.0.2.1:1000"), 0, now, sends);
  }
  size_t answers = 0;
  for (const auto& send : sends) {
    auto message = decode_path_message(secret, false, send.datagram);
    answers += message && message->kind == PathMessageKind::kAnswer;
  }
  EXPECT_EQ(answers, PathUpgrade::kMostAnswersPerSecond);
}

}  // namespace
}  // namespace vorel::net::detail
