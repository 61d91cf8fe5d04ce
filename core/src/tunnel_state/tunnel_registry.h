// The tickets one connection has granted: each names an ordered list of TCP targets and may be
// redeemed once, before it expires.
//
// One registry per connection object, shared by its copies, so that the RPC handler that
// grants a ticket and the reactor that redeems it see the same map. Tickets never move to
// another connection, not even to one with the same peer.
// Thread safety: any thread; one plain lock held only for map work.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "core/src/tunnel_state/tunnel_target.h"
#include "platform/base/error.h"

namespace vorel::tunnel_state {

class TunnelRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr size_t kMaxOutstanding = 64;
  static constexpr std::chrono::seconds kMaxTtl{120};
  static constexpr std::chrono::seconds kDefaultTtl{30};

  TunnelRegistry();

  // Grants a fresh ticket for `targets`, valid for `ttl` (0: the default of 30 s). Expired
  // tickets are pruned first. Errors (kInvalidArgument): "authorize_tunnel: targets list is
  // empty", "ttl out of range (max = 120000 ms)", "too many outstanding tickets on this
  // connection (cap = 64)"; (kIo) "rng failure: ..." when the random source fails.
  [[nodiscard]] Result<TunnelTicket> authorize(std::vector<TunnelTarget> targets,
                                               std::chrono::seconds ttl);

  // Removes the ticket whatever its state; returns its targets when it was present and has not
  // expired, nullopt otherwise.
  std::optional<std::vector<TunnelTarget>> redeem(const TunnelTicket& ticket);

  // Tickets granted, expired ones included until the next `authorize` prunes them.
  size_t outstanding() const;

  // Replaces the clock, so that tests can move time forward without waiting.
  void set_clock_for_test(std::function<Clock::time_point()> now);

 private:
  struct Grant {
    TunnelTicket ticket;
    std::vector<TunnelTarget> targets;
    Clock::time_point expiry;
  };

  mutable std::mutex mu_;
  std::function<Clock::time_point()> now_;  // guarded by mu_
  // A ticket is a bearer secret: it is looked up by comparing it with every grant in constant
  // time (at most kMaxOutstanding), never by a search whose timing tells how close a guess was.
  std::vector<Grant> grants_;  // guarded by mu_
};

}  // namespace vorel::tunnel_state
