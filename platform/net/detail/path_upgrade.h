// Moving one relayed connection onto a direct path (hole punching), without I/O.
//
// The dialler sends its candidate addresses through the relay ("call me"); the acceptor answers
// with its own and starts probing every candidate of the dialler from the endpoint's socket;
// the dialler starts once the answer arrives, half a round trip later. Each opens its window
// with primers (see kPrimerHops) and probes once both ends' primers are out: the acceptor,
// which starts first, waits a round trip for that. Outgoing probes open our NAT for the peer's, so where
// both mappings are endpoint-independent the probes of one side soon get through. A probe is
// answered to the address it came from, and that address is probed back at once (the peer's
// mapping as we see it, which a candidate list cannot know when the peer's NAT maps per
// destination). The first candidate whose probe is answered becomes the direct path: the
// connection's packets go there, while the connection stays the same QUIC connection.
//
// A NAT that maps each destination to a port of its own (a "symmetric" NAT) sends our probes
// from ports the peer cannot know. When ours does and the peer's does not, we open spare
// sockets for the window and prime the peer from each, so that our NAT holds that many
// mappings toward it, and the peer probes random ports of our public IP address: among a
// couple of thousand probes one very likely hits one of some 256 mappings (the birthday
// paradox). The spare socket it hits then carries the direct path.
//
// A direct path is probed once a second; three seconds without an answer and the connection
// falls back to the relay (still open), and the dialler tries again later.
//
// Every message is authenticated (path_message.h): a third party cannot steer the connection.
// What a peer can make us send is bounded: at most kMostCandidates candidates, a probing window
// of a few seconds that an acceptor starts at most once per kAcceptorCooldown, at most
// kMostSprayProbes probes of random ports in a window, and a bounded rate of answers.
//
// Thread safety: none; the endpoint's mutex guards it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "platform/net/detail/path_message.h"
#include "platform/net/detail/timestamp.h"
#include "platform/net/socket_addr.h"

namespace vorel::net::detail {

class PathUpgrade {
 public:
  // A datagram to send: to `to`, or through the relay when `to` is empty.
  struct Send {
    std::vector<uint8_t> datagram;
    std::optional<SocketAddr> to;
    uint8_t hop_limit = 0;  // 0: the socket's own; else the datagram dies after this many hops
    uint16_t socket = 0;    // 0: the endpoint's socket; i: the connection's spare socket i
  };
  struct OwnAddresses {
    std::vector<SocketAddr> candidates;
    // Our public IP address (port 0) when our NAT maps every destination to a port of its own.
    std::optional<SocketAddr> varying_mapping;
    // Our interfaces with link-local IPv6 addresses: where a link-local candidate of the peer
    // (which comes without an interface) is probed.
    std::vector<uint32_t> link_scopes;
  };
  using Candidates = std::function<OwnAddresses()>;
  // The address families our socket sends to.
  enum class Families { kIpv4, kIpv6, kBoth };

  // A window opens with a primer to every candidate: a probe that dies two hops out, past our
  // own NAT but short of the peer's. It makes our NAT's mapping toward the peer before any
  // probe of the peer's arrives there: a datagram arriving first would leave a conntrack entry
  // that makes many NATs map our own probes to another port, one the peer never asked for.
  // The probes proper follow at least kPrimerLead later (the acceptor waits a round trip of
  // the relayed connection, by which time the dialler has started too).
  static constexpr uint8_t kPrimerHops = 2;
  static constexpr Duration kPrimerLead = 50 * kMillisecond;
  static constexpr Duration kRoundInterval = 100 * kMillisecond;
  static constexpr Duration kProbeWindow = 3 * kSecond;
  static constexpr Duration kKeepAliveInterval = kSecond;
  static constexpr Duration kPathTimeout = 3 * kSecond;
  static constexpr Duration kFirstRetry = 5 * kSecond;
  static constexpr Duration kLongestRetry = 300 * kSecond;
  static constexpr Duration kAcceptorCooldown = 2 * kSecond;
  // A call reaching the acceptor before its end of the handshake is done finds nobody: the
  // dialler repeats it after this, then after twice as long, while no reply came.
  static constexpr Duration kFirstCallRepeat = 50 * kMillisecond;
  static constexpr int kMostCallRepeats = 5;
  static constexpr size_t kMostAnswersPerSecond = 32;
  // Spare sockets of a window: at most kMostSpares, and at most kMostSparePrimers primers from
  // all of them together (one to each of the peer's IPv4 candidates).
  static constexpr uint16_t kMostSpares = 256;
  static constexpr size_t kMostSparePrimers = 1024;
  // Probes of random ports of a peer with a varying mapping: per round, and per window.
  static constexpr size_t kSprayPerRound = 200;
  static constexpr size_t kMostSprayProbes = 2048;

  // `client`: we dialled. `families`: what our socket sends to (other candidates are left out).
  // `candidates` gives our own addresses when a call-me is sent. `held`: our candidates are
  // not known yet (the endpoint's first net report is under way), so nothing is sent until
  // `candidates_changed`: a probe of ours sent to the peer before it knows where to probe us
  // would arrive first at its NAT, which then maps the peer's own probes to another port.
  PathUpgrade(PathSecret secret, bool client, Families families, Candidates candidates,
              bool held = false);

  const PathTag& tag() const { return secret_.tag; }
  // The dialler starts its first attempt at `now`.
  void start(Timestamp now, std::vector<Send>& out);
  // A datagram carrying our tag, from `from` (empty: through the relay), that arrived on
  // `socket` (as in Send); `rtt` is the connection's smoothed round trip. False when it is not
  // an authentic message of the peer.
  bool receive(std::span<const uint8_t> datagram, const std::optional<SocketAddr>& from,
               Duration rtt, Timestamp now, std::vector<Send>& out, uint16_t socket = 0);
  // Runs what fell due by `now`.
  void tick(Timestamp now, std::vector<Send>& out);
  // Our own candidates changed (a net report learnt our public mapping, say), or are known now
  // that a held search may begin: unless a direct path is in use, the peer hears them at once
  // and both ends probe again.
  void candidates_changed(Timestamp now, Duration rtt, std::vector<Send>& out);
  // When `tick` wants calling next; kNever when nothing is pending.
  Timestamp deadline() const;

  // The direct path in use, if any, and the socket it leaves from (as in Send).
  const std::optional<SocketAddr>& direct() const { return direct_; }
  uint16_t direct_socket() const { return direct_socket_; }
  // How many spare sockets the window under way wants open (numbered 1 to that), and whether
  // spare socket `index` is still of use (in the window, or as the direct path).
  uint16_t spares_wanted() const { return probe_until_ != kNever ? spares_ : 0; }
  bool wants_spare(uint16_t index) const {
    return (index >= 1 && index <= spares_wanted()) || (direct_ && direct_socket_ == index);
  }
  // Probing windows started, on either side.
  uint64_t attempts() const { return attempts_; }

 private:
  struct Pending {
    PathTransaction transaction;
    SocketAddr target;
    uint16_t socket;
  };

  void send_call_me(bool wants_reply, std::vector<Send>& out);
  void add_candidate(const SocketAddr& addr);
  void begin_probing(Timestamp at, Duration lead = kPrimerLead);
  void probe(const SocketAddr& target, uint16_t socket, std::vector<Send>& out);
  void prime(const SocketAddr& target, uint16_t socket, std::vector<Send>& out);
  void prime_window(std::vector<Send>& out);
  void spray(std::vector<Send>& out);
  void answer(const PathMessage& probe, const SocketAddr& from, uint16_t socket, Timestamp now,
              std::vector<Send>& out);
  void take_answer(const PathMessage& message, const SocketAddr& from, uint16_t socket,
                   Timestamp now);
  void end_attempt(Timestamp now, Duration retry_after);
  std::vector<uint8_t> encode(const PathMessage& message) const;

  const PathSecret secret_;
  const bool client_;
  const Families families_;
  bool usable(const SocketAddr& addr) const;
  const Candidates own_candidates_;
  bool held_;
  bool reply_held_ = false;  // acceptor: a call came while held
  std::vector<SocketAddr> peer_candidates_;
  std::optional<SocketAddr> peer_varying_;  // the peer's public IP, when its mapping varies
  uint16_t spares_ = 0;                     // spare sockets of the window under way
  std::optional<SocketAddr> spray_target_;  // whose random ports the window probes
  PathTransaction spray_transaction_{};     // the one transaction of those probes
  size_t sprayed_ = 0;
  std::vector<Pending> pending_;  // probes awaiting an answer, oldest first (bounded)
  Timestamp probe_from_ = kNever;   // probing window, when one is under way
  Timestamp probe_until_ = kNever;
  Timestamp next_round_ = kNever;
  bool primed_ = false;  // the window's primers went out
  Duration lead_ = kPrimerLead;  // from the primers to the first probes of this window
  Timestamp next_attempt_ = kNever;  // dialler: when to call again
  Timestamp call_again_ = kNever;    // dialler: when to repeat a call nobody answered yet
  Duration call_interval_ = 0;
  Timestamp last_window_ = kNever;   // acceptor: when the last window was granted
  Duration retry_after_ = kFirstRetry;
  std::optional<SocketAddr> direct_;
  uint16_t direct_socket_ = 0;
  Timestamp last_answer_ = 0;
  Timestamp next_keep_alive_ = kNever;
  Timestamp answer_second_ = 0;  // the second whose answers are being counted
  size_t answers_this_second_ = 0;
  uint64_t attempts_ = 0;
};

}  // namespace vorel::net::detail
