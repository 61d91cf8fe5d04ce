// Driver side: a relayed connection's search for a direct path (path_upgrade.h), run with the
// endpoint's socket, its relay and a timer of its own. The QUIC connection keeps its relay route
// as the peer's address throughout; only where its packets are sent changes, so nothing of the
// connection is disturbed when the path moves or falls back.
// Every function here runs with the endpoint mutex held.
#include <cstring>

#include "platform/base/log.h"
#include "platform/net/detail/driver_state.h"

namespace vorel::net::detail {
namespace {

// The exporter label of the key that authenticates path messages.
constexpr std::string_view kPathKeyLabel = "EXPORTER-vorel-direct-path";

}  // namespace

const SocketAddr& ConnectionDriver::send_address() const {
  if (upgrade && upgrade->direct()) return *upgrade->direct();
  return core->remote();
}

void ConnectionDriver::start_upgrade() {
  EndpointDriver& ep = *endpoint;
  if (upgrade || ep.closed || !ep.ip_transport || is_closed() || !is_relay_route(core->remote())) {
    return;
  }
  auto key = core->export_secret(kPathKeyLabel);
  if (!key) return;
  const PathSecret secret = PathSecret::from_key(*key);
  if (ep.by_path_tag.contains(secret.tag)) return;  // a tag clash: this one stays relayed
  const auto families = ep.dual_stack       ? PathUpgrade::Families::kBoth
                        : ep.local.is_v6() ? PathUpgrade::Families::kIpv6
                                           : PathUpgrade::Families::kIpv4;
  upgrade = std::make_unique<PathUpgrade>(secret, !server, families,
                                          [&ep] { return ep.path_addresses(); },
                                          ep.first_report_pending);
  upgrade_timer.emplace(ep.strand);
  ep.by_path_tag[secret.tag] = weak_from_this();
  std::vector<PathUpgrade::Send> sends;
  if (!server) upgrade->start(now_ts(), sends);
  run_upgrade(sends, std::nullopt);
}

void ConnectionDriver::receive_path_message(std::span<const uint8_t> datagram,
                                            const std::optional<SocketAddr>& from,
                                            const SpareSocket* spare) {
  if (!upgrade || is_closed()) return;
  const std::optional<SocketAddr> before = upgrade->direct();
  std::vector<PathUpgrade::Send> sends;
  const uint16_t socket = spare != nullptr ? spare->index : 0;
  if (!upgrade->receive(datagram, from, core->stats().rtt_ns, now_ts(), sends, socket)) {
    ++endpoint->counters.recv_dropped;  // forged, or meant for another connection
    return;
  }
  run_upgrade(sends, before);
}

void ConnectionDriver::candidates_changed() {
  if (!upgrade || is_closed()) return;
  const std::optional<SocketAddr> before = upgrade->direct();
  std::vector<PathUpgrade::Send> sends;
  upgrade->candidates_changed(now_ts(), core->stats().rtt_ns, sends);
  run_upgrade(sends, before);
}

void ConnectionDriver::handle_upgrade_timer() {
  upgrade_armed = kNever;
  if (!upgrade || is_closed() || retired) return;
  const std::optional<SocketAddr> before = upgrade->direct();
  std::vector<PathUpgrade::Send> sends;
  upgrade->tick(now_ts(), sends);
  run_upgrade(sends, before);
}

void ConnectionDriver::run_upgrade(std::vector<PathUpgrade::Send>& sends,
                                   const std::optional<SocketAddr>& before) {
  EndpointDriver& ep = *endpoint;
  sync_spares();
  const RelayRoute* route = ep.routes.find(core->remote());
  for (const auto& send : sends) {
    const int via = upgrade_fd(send.socket);
    if (send.to && via < 0) {
      continue;  // a spare socket that could not be opened
    } else if (send.to && send.hop_limit != 0) {
      ep.send_limited(send.datagram, *send.to, send.hop_limit, via);
    } else if (send.to) {
      uint8_t* slot = ep.tx_slot();
      std::memcpy(slot, send.datagram.data(), send.datagram.size());
      ep.commit_tx(send.datagram.size(), *send.to, via);
    } else if (route != nullptr) {
      ep.relays->send(route->relay_url, route->peer, send.datagram);
    }
  }
  ep.send_batch();
  ep.counters.holepunch_attempts += upgrade->attempts() - counted_attempts;
  counted_attempts = upgrade->attempts();
  const std::optional<SocketAddr>& after = upgrade->direct();
  if (after && after != before) ep.learn_address(core->remote_id(), *after);  // dial it first next time
  if (after != before && log::enabled()) {
    log::debug(after ? "path to " + short_id(core->remote_id()) + " is direct: " + after->to_string()
                     : "direct path to " + short_id(core->remote_id()) +
                           " stopped answering; back on the relay",
               {.peer = to_hex(core->remote_id())});
  }
  arm_wait(*upgrade_timer, upgrade_armed, upgrade->deadline(),
           &ConnectionDriver::handle_upgrade_timer);
}

}  // namespace vorel::net::detail
