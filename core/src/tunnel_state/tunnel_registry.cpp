/*
 * Grants sit in one vector under one mutex: authorize checks its arguments, prunes, then appends,
 * while redeem scans, takes the grant out and erases it. Both read the replaceable clock under
 * that lock. The ticket is drawn before the append, so a failed random read adds no grant.
 */
#include "core/src/tunnel_state/tunnel_registry.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/crypto/wipe.h"

namespace vorel::tunnel_state {
namespace {

// Fills `ticket` from the kernel's CSPRNG, retrying reads cut short by signals.
Status fill_random(TunnelTicket& ticket) {
  size_t filled = 0;
  while (filled < ticket.size()) {
    ssize_t n = getrandom(ticket.data() + filled, ticket.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::io(std::string("rng failure: ") + std::strerror(errno)));
    }
    filled += size_t(n);
  }
  return {};
}

}  // namespace

TunnelRegistry::TunnelRegistry() : now_([] { return Clock::now(); }) {}

Result<TunnelTicket> TunnelRegistry::authorize(std::vector<TunnelTarget> targets,
                                               std::chrono::seconds ttl) {
  if (targets.empty()) {
    return fail(Error::invalid_argument("authorize_tunnel: targets list is empty"));
  }
  // Zero becomes 30 s before the range check, so negative values and those above 120 s are
  // refused, while exactly 120 s passes.
  if (ttl.count() == 0) ttl = kDefaultTtl;
  if (ttl < std::chrono::seconds(0) || ttl > kMaxTtl) {
    return fail(Error::invalid_argument(
        "ttl out of range (max = " +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(kMaxTtl).count()) +
        " ms)"));
  }
  std::lock_guard lock(mu_);
  const Clock::time_point now = now_();
  // Pruning before the cap check lets expired grants give up their places; a grant expiring
  // exactly now counts as expired, as in redeem.
  std::erase_if(grants_, [now](const Grant& grant) { return grant.expiry <= now; });
  if (grants_.size() >= kMaxOutstanding) {
    return fail(Error::invalid_argument("too many outstanding tickets on this connection (cap = " +
                                        std::to_string(kMaxOutstanding) + ")"));
  }
  TunnelTicket ticket;
  if (auto drawn = fill_random(ticket); !drawn) return fail(drawn.error());
  grants_.push_back(Grant{ticket, std::move(targets), now + ttl});
  return ticket;
}

std::optional<std::vector<TunnelTarget>> TunnelRegistry::redeem(const TunnelTicket& ticket) {
  std::lock_guard lock(mu_);
  auto found = grants_.end();
  for (auto it = grants_.begin(); it != grants_.end(); ++it) {
    // No break on a match: stopping early would let the scan's duration reveal the ticket's
    // position.
    if (crypto::equal_in_constant_time(it->ticket, ticket)) found = it;
  }
  if (found == grants_.end()) return std::nullopt;
  // Moved out first, because erase invalidates `found` and the expiry and targets are still
  // needed.
  Grant grant = std::move(*found);
  grants_.erase(found);
  if (grant.expiry <= now_()) return std::nullopt;
  // A member of a local is not moved implicitly; a plain return would copy the vector.
  return std::move(grant.targets);
}

size_t TunnelRegistry::outstanding() const {
  std::lock_guard lock(mu_);
  return grants_.size();
}

void TunnelRegistry::set_clock_for_test(std::function<Clock::time_point()> now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

}  // namespace vorel::tunnel_state
