// Net reports: what our UDP mapping looks like from outside. One round sends a STUN Binding
// request from the endpoint's own socket to each relay's probe port, and reads the address each
// relay saw the request come from. Two relays that saw different addresses mean a mapping that
// depends on the destination (a "symmetric" NAT), whose mapped address is useless to peers.
// Sans-IO: the endpoint sends what `start` returns and feeds back what arrives.
// Thread safety: none; the endpoint's mutex guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/net/socket_addr.h"
#include "platform/relay/stun.h"

namespace vorel::net::detail {

// True for a datagram shaped like STUN (RFC 7983: its first two bits are 0, where every QUIC
// packet has the fixed bit set, and the magic cookie follows the length).
bool looks_like_stun(std::span<const uint8_t> datagram);

struct NetReport {
  size_t asked = 0;                // probe targets
  size_t answered = 0;             // targets that answered
  std::vector<SocketAddr> mapped;  // distinct addresses the answers saw, in answer order
  // Known once two targets answered: whether they saw different addresses.
  std::optional<bool> varies_by_destination;
};

class NetReportRound {
 public:
  struct Probe {
    SocketAddr target;
    std::vector<uint8_t> request;
  };

  // A round toward at most kMostTargets of `targets`, each with a fresh transaction id.
  static NetReportRound start(std::span<const SocketAddr> targets);
  static constexpr size_t kMostTargets = 4;

  const std::vector<Probe>& probes() const { return probes_; }
  // A STUN datagram from `from`: true when it answered one of this round's probes (an answer
  // counts once; one from another address than the probe's target does not count).
  bool take(const SocketAddr& from, std::span<const uint8_t> datagram);
  NetReport report() const;

 private:
  std::vector<Probe> probes_;
  std::vector<relay::StunTransactionId> transactions_;
  std::vector<std::optional<SocketAddr>> seen_;  // by probe
};

}  // namespace vorel::net::detail
