/*
 * Matches STUN answers to the probes of one round. Three vectors run in parallel, slot i holding a
 * probe, its transaction id and the address seen: start appends to all three, take fills a slot,
 * and report condenses the filled ones.
 */
#include "platform/net/detail/net_report.h"

#include <algorithm>

#include "platform/crypto/random.h"

namespace vorel::net::detail {
namespace {

constexpr size_t kStunHeader = 20;
constexpr uint8_t kMagicCookie[4] = {0x21, 0x12, 0xA4, 0x42};

}  // namespace

bool looks_like_stun(std::span<const uint8_t> datagram) {
  // The length check comes first because it guards the reads of byte 0 and of the cookie at bytes
  // 4 to 7.
  return datagram.size() >= kStunHeader && (datagram[0] & 0xC0) == 0 &&
         std::equal(std::begin(kMagicCookie), std::end(kMagicCookie), datagram.begin() + 4);
}

NetReportRound NetReportRound::start(std::span<const SocketAddr> targets) {
  NetReportRound round;
  for (const SocketAddr& target : targets.first(std::min(targets.size(), kMostTargets))) {
    relay::StunTransactionId transaction;
    crypto::fill_random(transaction);
    round.transactions_.push_back(transaction);
    round.probes_.push_back({target, relay::stun_binding_request(transaction)});
    round.seen_.emplace_back();
  }
  return round;
}

bool NetReportRound::take(const SocketAddr& from, std::span<const uint8_t> datagram) {
  for (size_t i = 0; i < probes_.size(); ++i) {
    // An answered slot is skipped, so a repeated answer returns false and the endpoint counts it
    // as dropped.
    if (seen_[i] || !(probes_[i].target == from)) continue;
    if (auto mapped = relay::parse_stun_binding_response(datagram, transactions_[i])) {
      seen_[i] = *mapped;
      return true;
    }
  }
  return false;
}

NetReport NetReportRound::report() const {
  NetReport report;
  report.asked = probes_.size();
  for (const auto& seen : seen_) {
    if (!seen) continue;
    ++report.answered;
    if (std::find(report.mapped.begin(), report.mapped.end(), *seen) == report.mapped.end()) {
      report.mapped.push_back(*seen);
    }
  }
  // Answers A, A, B give answered 3 and two mapped addresses, hence true; a single answer leaves
  // the field unset.
  if (report.answered >= 2) report.varies_by_destination = report.mapped.size() > 1;
  return report;
}

}  // namespace vorel::net::detail
