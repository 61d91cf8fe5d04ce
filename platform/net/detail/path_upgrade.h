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
// A direct path is probed once a second; three seconds without an answer and the connection
// falls back to the relay (still open), and the dialler tries again later.
//
// Every message is authenticated (path_message.h): a third party cannot steer the connection.
// What a peer can make us send is bounded: at most kMostCandidates candidates, a probing window
// of a few seconds that an acceptor starts at most once per kAcceptorCooldown, and a bounded
// rate of answers.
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
  };
  using Candidates = std::function<std::vector<SocketAddr>()>;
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
  // A datagram carrying our tag, from `from` (empty: through the relay); `rtt` is the
  // connection's smoothed round trip. False when it is not an authentic message of the peer.
  bool receive(std::span<const uint8_t> datagram, const std::optional<SocketAddr>& from,
               Duration rtt, Timestamp now, std::vector<Send>& out);
  // Runs what fell due by `now`.
  void tick(Timestamp now, std::vector<Send>& out);
  // Our own candidates changed (a net report learnt our public mapping, say), or are known now
  // that a held search may begin: unless a direct path is in use, the peer hears them at once
  // and both ends probe again.
  void candidates_changed(Timestamp now, Duration rtt, std::vector<Send>& out);
  // When `tick` wants calling next; kNever when nothing is pending.
  Timestamp deadline() const;

  // The direct path in use, if any.
  const std::optional<SocketAddr>& direct() const { return direct_; }
  // Probing windows started, on either side.
  uint64_t attempts() const { return attempts_; }

 private:
  struct Pending {
    PathTransaction transaction;
    SocketAddr target;
  };

  void send_call_me(bool wants_reply, std::vector<Send>& out);
  void add_candidate(const SocketAddr& addr);
  void begin_probing(Timestamp at, Duration lead = kPrimerLead);
  void probe(const SocketAddr& target, std::vector<Send>& out);
  void prime(const SocketAddr& target, std::vector<Send>& out);
  void answer(const PathMessage& probe, const SocketAddr& from, Timestamp now,
              std::vector<Send>& out);
  void take_answer(const PathMessage& message, const SocketAddr& from, Timestamp now);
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
  Timestamp last_answer_ = 0;
  Timestamp next_keep_alive_ = kNever;
  Timestamp answer_second_ = 0;  // the second whose answers are being counted
  size_t answers_this_second_ = 0;
  uint64_t attempts_ = 0;
};

}  // namespace vorel::net::detail
