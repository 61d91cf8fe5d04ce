#include "platform/net/detail/path_upgrade.h"

#include <sodium.h>

#include <algorithm>
#include <utility>

#include "platform/net/detail/relay_routes.h"

namespace vorel::net::detail {
namespace {

// Probes go out every kRoundInterval for the first second of a window, when the peer's start
// is most likely, then less often until the window closes.
constexpr Duration kBusyProbing = kSecond;
constexpr Duration kLateRoundInterval = 300 * kMillisecond;
constexpr size_t kMostPending = 64;
constexpr size_t kMostPeerCandidates = 2 * kMostCandidates;  // listed, then seen probing us
// The ports a NAT maps to: those above the well-known and registered ones it keeps for itself.
constexpr uint16_t kLowestMappedPort = 1024;

}  // namespace

PathUpgrade::PathUpgrade(PathSecret secret, bool client, Families families, Candidates candidates,
                         bool held)
    : secret_(secret),
      client_(client),
      families_(families),
      own_candidates_(std::move(candidates)),
      held_(held) {}

bool PathUpgrade::usable(const SocketAddr& addr) const {
  if (families_ == Families::kBoth) return true;
  return addr.is_v6() == (families_ == Families::kIpv6);
}

std::vector<uint8_t> PathUpgrade::encode(const PathMessage& message) const {
  return encode_path_message(secret_, client_, message);
}

void PathUpgrade::start(Timestamp now, std::vector<Send>& out) {
  if (held_) return;  // candidates_changed starts it
  send_call_me(true, out);
  call_interval_ = kFirstCallRepeat;
  call_again_ = now + call_interval_;
  next_attempt_ = now + retry_after_;
  retry_after_ = std::min(retry_after_ * 2, kLongestRetry);
}

void PathUpgrade::send_call_me(bool wants_reply, std::vector<Send>& out) {
  PathMessage message;
  message.kind = PathMessageKind::kCallMe;
  randombytes_buf(message.transaction.data(), message.transaction.size());
  message.wants_reply = wants_reply;
  const OwnAddresses own = own_candidates_();
  for (const SocketAddr& addr : own.candidates) {
    if (usable(addr) && message.candidates.size() < kMostCandidates) {
      message.candidates.push_back(addr);
    }
  }
  if (own.varying_mapping && usable(*own.varying_mapping)) {
    message.varying_mapping = own.varying_mapping;
  }
  out.push_back({encode(message), std::nullopt});
}

void PathUpgrade::add_candidate(const SocketAddr& addr) {
  if (!usable(addr) || addr.is_unspecified() || addr.port() == 0 || is_relay_route(addr)) {
    return;
  }
  if (addr.is_link_local() && addr.scope_id() == 0) {
    for (uint32_t scope : own_candidates_().link_scopes) add_candidate(addr.with_scope(scope));
    return;
  }
  if (std::find(peer_candidates_.begin(), peer_candidates_.end(), addr) != peer_candidates_.end()) {
    return;
  }
  if (peer_candidates_.size() == kMostPeerCandidates) peer_candidates_.erase(peer_candidates_.begin());
  peer_candidates_.push_back(addr);
}

void PathUpgrade::begin_probing(Timestamp at, Duration lead) {
  ++attempts_;
  lead_ = std::max(lead, kPrimerLead);
  probe_from_ = at;
  probe_until_ = at + lead_ + kProbeWindow;
  next_round_ = at;
  primed_ = false;
  // Spare sockets where our mapping varies and the peer's does not; random ports of the peer
  // the other way round. Where both vary, neither helps.
  const bool ours_varies = own_candidates_().varying_mapping.has_value();
  spares_ = 0;
  spray_target_.reset();
  if (ours_varies && !peer_varying_) {
    const size_t targets = std::count_if(peer_candidates_.begin(), peer_candidates_.end(),
                                         [](const SocketAddr& a) { return !a.is_v6(); });
    if (targets > 0) spares_ = uint16_t(std::min<size_t>(kMostSpares, kMostSparePrimers / targets));
  } else if (!ours_varies && peer_varying_) {
    spray_target_ = peer_varying_;
    sprayed_ = 0;
    randombytes_buf(spray_transaction_.data(), spray_transaction_.size());
  }
}

void PathUpgrade::probe(const SocketAddr& target, uint16_t socket, std::vector<Send>& out) {
  PathMessage message;
  message.kind = PathMessageKind::kProbe;
  randombytes_buf(message.transaction.data(), message.transaction.size());
  if (pending_.size() == kMostPending) pending_.erase(pending_.begin());
  pending_.push_back({message.transaction, target, socket});
  out.push_back({encode(message), target, 0, socket});
}

void PathUpgrade::prime(const SocketAddr& target, uint16_t socket, std::vector<Send>& out) {
  PathMessage message;
  message.kind = PathMessageKind::kProbe;
  randombytes_buf(message.transaction.data(), message.transaction.size());
  out.push_back({encode(message), target, kPrimerHops, socket});
}

// Spare sockets only ever prime: a probe of theirs reaching the peer's NAT first would make it
// map the peer's own probe toward that port to another port of its own.
void PathUpgrade::prime_window(std::vector<Send>& out) {
  for (const SocketAddr& target : peer_candidates_) prime(target, 0, out);
  for (uint16_t socket = 1; socket <= spares_; ++socket) {
    for (const SocketAddr& target : peer_candidates_) {
      if (!target.is_v6()) prime(target, socket, out);
    }
  }
}

void PathUpgrade::spray(std::vector<Send>& out) {
  if (!spray_target_ || sprayed_ >= kMostSprayProbes) return;
  PathMessage message;
  message.kind = PathMessageKind::kProbe;
  message.transaction = spray_transaction_;
  const std::vector<uint8_t> datagram = encode(message);
  for (size_t i = 0; i < kSprayPerRound && sprayed_ < kMostSprayProbes; ++i, ++sprayed_) {
    const auto port = uint16_t(kLowestMappedPort + randombytes_uniform(65536 - kLowestMappedPort));
    out.push_back({datagram, spray_target_->with_port(port)});
  }
}

void PathUpgrade::answer(const PathMessage& probe, const SocketAddr& from, uint16_t socket,
                         Timestamp now, std::vector<Send>& out) {
  const Timestamp second = now / kSecond;
  if (second != answer_second_) {
    answer_second_ = second;
    answers_this_second_ = 0;
  }
  if (answers_this_second_++ >= kMostAnswersPerSecond) return;
  PathMessage message;
  message.kind = PathMessageKind::kAnswer;
  message.transaction = probe.transaction;
  message.observed = from;
  out.push_back({encode(message), from, 0, socket});
}

void PathUpgrade::take_answer(const PathMessage& message, const SocketAddr& from, uint16_t socket,
                              Timestamp now) {
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) {
    return p.transaction == message.transaction && p.target == from && p.socket == socket;
  });
  // A probe of random ports is answered from the port it hit, at the address it was sent to.
  const bool sprayed = spray_target_ && message.transaction == spray_transaction_ &&
                       socket == 0 && from.same_ip(*spray_target_);
  if (it == pending_.end() && !sprayed) return;  // not ours, or answered from elsewhere
  if (it != pending_.end()) pending_.erase(it);
  if (direct_ && !(*direct_ == from && direct_socket_ == socket)) return;
  last_answer_ = now;
  if (direct_) return;
  direct_ = from;
  direct_socket_ = socket;
  spray_target_.reset();
  probe_until_ = next_round_ = kNever;
  next_keep_alive_ = now + kKeepAliveInterval;
  next_attempt_ = kNever;
  retry_after_ = kFirstRetry;
}

void PathUpgrade::end_attempt(Timestamp now, Duration retry_after) {
  probe_until_ = next_round_ = kNever;
  spray_target_.reset();
  if (client_) next_attempt_ = std::min(next_attempt_, now + retry_after);
}

bool PathUpgrade::receive(std::span<const uint8_t> datagram, const std::optional<SocketAddr>& from,
                          Duration rtt, Timestamp now, std::vector<Send>& out, uint16_t socket) {
  auto message = decode_path_message(secret_, !client_, datagram);
  if (!message) return false;
  switch (message->kind) {
    case PathMessageKind::kCallMe: {
      for (const SocketAddr& addr : message->candidates) add_candidate(addr);
      peer_varying_.reset();
      if (message->varying_mapping && usable(*message->varying_mapping) &&
          !message->varying_mapping->is_unspecified()) {
        peer_varying_ = message->varying_mapping->with_port(0);
      }
      if (client_) {
        // The acceptor's reply: it started probing half a round trip ago.
        call_again_ = kNever;
        if (probe_until_ == kNever) begin_probing(now);
      } else if (message->wants_reply && held_) {
        reply_held_ = true;
      } else if (message->wants_reply &&
                 (last_window_ == kNever || now - last_window_ >= kAcceptorCooldown)) {
        last_window_ = now;
        send_call_me(false, out);
        begin_probing(now, rtt);
      }
      break;
    }
    case PathMessageKind::kProbe:
      if (!from) break;  // a probe tests a direct path; through the relay it says nothing
      answer(*message, *from, socket, now, out);
      if (!direct_) {
        // Its source is the peer's mapping toward us: probe it back at once.
        add_candidate(*from);
        probe(*from, socket, out);
      }
      break;
    case PathMessageKind::kAnswer:
      if (from) take_answer(*message, *from, socket, now);
      break;
  }
  return true;
}

void PathUpgrade::tick(Timestamp now, std::vector<Send>& out) {
  if (now >= call_again_) {
    send_call_me(true, out);
    call_interval_ *= 2;
    call_again_ = call_interval_ > kFirstCallRepeat << kMostCallRepeats ? kNever : now + call_interval_;
  }
  if (probe_until_ != kNever) {
    if (now >= probe_until_) {
      end_attempt(now, retry_after_);
    } else if (now >= next_round_ && !primed_) {
      prime_window(out);
      primed_ = true;
      next_round_ = probe_from_ + lead_;
    } else if (now >= next_round_) {
      for (const SocketAddr& target : peer_candidates_) probe(target, 0, out);
      spray(out);
      const Duration interval =
          now - probe_from_ < lead_ + kBusyProbing ? kRoundInterval : kLateRoundInterval;
      next_round_ = now + interval;
    }
  }
  if (direct_) {
    if (now - last_answer_ > kPathTimeout) {
      // The direct path went quiet: back to the relay, and the dialler tries again later.
      direct_.reset();
      direct_socket_ = 0;
      next_keep_alive_ = kNever;
      end_attempt(now, kFirstRetry);
    } else if (now >= next_keep_alive_) {
      probe(*direct_, direct_socket_, out);
      next_keep_alive_ = now + kKeepAliveInterval;
    }
  }
  if (client_ && !direct_ && probe_until_ == kNever && now >= next_attempt_) start(now, out);
}

void PathUpgrade::candidates_changed(Timestamp now, Duration rtt, std::vector<Send>& out) {
  const bool was_held = std::exchange(held_, false);
  if (direct_) return;
  if (client_) {
    start(now, out);
  } else if (!was_held || reply_held_) {
    reply_held_ = false;
    last_window_ = now;
    send_call_me(false, out);
    begin_probing(now, rtt);
  }
}

Timestamp PathUpgrade::deadline() const {
  Timestamp next = kNever;
  if (probe_until_ != kNever) next = std::min({next, probe_until_, next_round_});
  if (direct_) next = std::min({next, next_keep_alive_, last_answer_ + kPathTimeout + 1});
  if (client_ && !direct_) next = std::min({next, next_attempt_, call_again_});
  return next;
}

}  // namespace vorel::net::detail
