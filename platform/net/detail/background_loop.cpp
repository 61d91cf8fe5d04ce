#include "platform/net/detail/background_loop.h"

#include <algorithm>

namespace vorel::net::detail {

namespace {

runtime::Task<bool> until_closed(std::shared_ptr<EndpointDriver> ep) {
  co_await ep->closed_waiters.wait_until(ep->mu, [&ep] { return ep->closed; });
  co_return true;
}

}  // namespace

runtime::Task<bool> sleep_while_open(std::weak_ptr<EndpointDriver> weak,
                                     runtime::Duration duration) {
  auto ep = weak.lock();
  if (!ep) co_return false;
  // Closing wakes the wait at once, so that a loop's last step (removing a port mapping, say)
  // runs while the endpoint closes rather than up to a step later.
  auto closed = co_await runtime::with_timeout(duration, until_closed(std::move(ep)));
  co_return !closed.has_value();
}

void addresses_changed(EndpointDriver& ep) {
  for (const auto& conn : ep.live) conn->candidates_changed();
}

}  // namespace vorel::net::detail
