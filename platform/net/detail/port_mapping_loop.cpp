#include "platform/net/detail/port_mapping_loop.h"

#include <algorithm>
#include <optional>

#include "platform/base/log.h"
#include "platform/net/detail/background_loop.h"
#include "platform/net/portmap/port_mapper.h"
#include "platform/runtime/blocking.h"

namespace vorel::net::detail {
namespace {

constexpr auto kLifetime = std::chrono::hours(2);
constexpr auto kShortestRenewal = std::chrono::seconds(30);
constexpr auto kRetryAfterFailure = std::chrono::minutes(5);

// Not coroutines: g++ 12 destroys a temporary twice when it is made inside a co_await.
runtime::Task<Result<PortMapping>> ask_gateway(std::optional<PortMapping> held, uint16_t port) {
  return runtime::run_blocking<Result<PortMapping>>([held = std::move(held), port] {
    return held ? renew_mapping(*held) : map_udp_port(port, kLifetime);
  });
}

runtime::Task<int> remove_from_gateway(PortMapping held) {
  return runtime::run_blocking<int>([held = std::move(held)] {
    remove_mapping(held);
    return 0;
  });
}

const char* protocol_name(PortMapping::Protocol protocol) {
  switch (protocol) {
    case PortMapping::Protocol::kPcp:
      return "PCP";
    case PortMapping::Protocol::kNatPmp:
      return "NAT-PMP";
    case PortMapping::Protocol::kUpnp:
      return "UPnP";
  }
  return "?";
}

}  // namespace

runtime::Task<void> port_mapping_loop(std::weak_ptr<EndpointDriver> weak,
                                      std::shared_ptr<RelayTransport> relays, uint16_t port) {
  // The mapping is for peers who find us through our record, which needs the relays.
  if (auto online = co_await relays->wait_online(); !online) co_return;
  std::optional<PortMapping> mapping;
  for (;;) {
    Result<PortMapping> made = co_await ask_gateway(mapping, port);
    if (made) {
      if (log::enabled() && (!mapping || mapping->external != made->external)) {
        log::debug(std::string("port mapped by ") + protocol_name(made->protocol) + ": " +
                   made->external.to_string());
      }
      mapping = *made;
    } else {
      if (mapping || log::enabled()) log::debug("no port mapping: " + made.error().display());
      mapping.reset();
    }
    bool changed = false;
    {
      auto ep = weak.lock();
      if (!ep) break;
      std::lock_guard lock(ep->mu);
      if (ep->closed) break;
      std::optional<SocketAddr> external;
      if (mapping) external = mapping->external;
      changed = external != ep->port_mapped;
      ep->port_mapped = external;
      if (changed) addresses_changed(*ep);
    }
    if (changed) relays->republish();
    const runtime::Duration wait =
        mapping ? runtime::Duration(std::max<std::chrono::seconds>(mapping->lifetime / 2,
                                                                   kShortestRenewal))
                : runtime::Duration(kRetryAfterFailure);
    if (!co_await sleep_while_open(weak, wait)) break;
  }
  if (mapping) co_await remove_from_gateway(*mapping);
}

}  // namespace vorel::net::detail
