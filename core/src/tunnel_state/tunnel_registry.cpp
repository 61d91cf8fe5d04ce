#include "core/src/tunnel_state/tunnel_registry.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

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
  if (ttl.count() == 0) ttl = kDefaultTtl;
  if (ttl < std::chrono::seconds(0) || ttl > kMaxTtl) {
    return fail(Error::invalid_argument(
        "ttl out of range (max = " +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(kMaxTtl).count()) +
        " ms)"));
  }
  std::lock_guard lock(mu_);
  const Clock::time_point now = now_();
  std::erase_if(grants_, [now](const auto& entry) { return entry.second.expiry <= now; });
  if (grants_.size() >= kMaxOutstanding) {
    return fail(Error::invalid_argument("too many outstanding tickets on this connection (cap = " +
                                        std::to_string(kMaxOutstanding) + ")"));
  }
  TunnelTicket ticket;
  if (auto drawn = fill_random(ticket); !drawn) return fail(drawn.error());
  grants_.insert_or_assign(ticket, Grant{std::move(targets), now + ttl});
  return ticket;
}

std::optional<std::vector<TunnelTarget>> TunnelRegistry::redeem(const TunnelTicket& ticket) {
  std::lock_guard lock(mu_);
  auto node = grants_.extract(ticket);
  if (node.empty() || node.mapped().expiry <= now_()) return std::nullopt;
  return std::move(node.mapped().targets);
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
