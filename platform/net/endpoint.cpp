#include "platform/net/endpoint.h"

#include <netinet/udp.h>
#include <sys/socket.h>

#include "platform/base/log.h"
#include "platform/net/detail/driver_state.h"
#include "platform/net/detail/interfaces.h"
#include "platform/net/detail/net_report_loop.h"
#include "platform/net/detail/port_mapping_loop.h"
#include "platform/net/detail/receive_loop.h"
#include "platform/net/detail/udp_socket.h"
#include "platform/runtime/doorbell.h"
#include "platform/runtime/race.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/spawn.h"
#include "platform/runtime/time.h"

namespace vorel::net {
namespace {

using detail::ConnectionDriver;
using detail::EndpointDriver;

}  // namespace

Result<Endpoint> Endpoint::bind(EndpointOptions options) {
  Identity identity = options.secret_key ? Identity::from_secret(*options.secret_key)
                                         : Identity::generate();
  auto credentials = detail::TlsCredentials::create(identity);
  if (!credentials) return fail(credentials.error());

  auto strand = runtime::make_strand();
  asio::ip::udp::socket socket(strand);
  std::error_code ec;
  // Without a bind address: one socket for both families, IPv4 peers seen as ::ffff:a.b.c.d,
  // or IPv4 alone on a host without IPv6. A bind address is that address alone.
  const bool coalesce = options.transport.enable_segmentation_offload;
  bool dual_stack = !options.bind_addr &&
                    detail::open_udp_socket(socket, *SocketAddr::parse("[::]:0"), false, coalesce);
  SocketAddr bind_addr = options.bind_addr ? *options.bind_addr : *SocketAddr::parse("0.0.0.0:0");
  if (!dual_stack && !detail::open_udp_socket(socket, bind_addr, true, coalesce, &ec)) {
    return fail(Error::io("failed to bind " + bind_addr.to_string() + ": " + ec.message()));
  }

  auto bound = socket.local_endpoint(ec);
  if (ec) return fail(Error::io("failed to read the bound address: " + ec.message()));
  auto state = std::make_shared<EndpointDriver>(strand, std::move(socket));
  state->identity = identity;
  state->credentials = std::move(*credentials);
  state->alpns = std::move(options.alpns);
  state->transport = options.transport;
  // Slots hold the largest packet of any path: loopback's and a relay's are larger than most.
  state->size_tx_slots(std::max(detail::max_tx_payload(options.transport), detail::kLoopbackUdpPayload));
  state->gso_enabled = options.transport.enable_segmentation_offload;
  state->hooks = std::move(options.hooks);
  std::memcpy(&state->local.storage, bound.data(), bound.size());
  state->local.length = socklen_t(bound.size());
  state->ip_transport = options.ip_transport;
  state->dual_stack = dual_stack;
  RelayTransportOptions relay_options;
  for (const auto& text : options.relay_urls) {
    auto url = RelayUrl::parse(text);
    if (!url) return fail(url.error());
    relay_options.urls.push_back(std::move(*url));
  }
  if (options.local_discovery && state->ip_transport) {
    std::weak_ptr<EndpointDriver> owner = state;
    auto started = discovery::LocalDiscovery::start(state->identity.public_key, [owner] {
      return detail::advertised_now(owner).value_or(std::vector<SocketAddr>{});
    });
    if (!started) return fail(Error::io("mDNS init failed: " + started.error().display()));
    state->discovery = std::move(*started);
  }
  relay_options.proxy = std::move(options.relay_proxy);
  relay_options.secret = identity.secret;
  std::weak_ptr<EndpointDriver> weak = state;
  RelayDelivery delivery;
  delivery.packets = [weak](const std::string& url, std::vector<RelayPacket>& batch) {
    if (auto ep = weak.lock()) ep->receive_relayed(url, batch);
  };
  delivery.peer_gone = [weak](const std::string& url, const EndpointId& peer) {
    if (auto ep = weak.lock()) ep->relay_peer_gone(url, peer);
  };
  delivery.direct_addresses = [weak] {
    std::vector<std::string> out;
    for (const auto& addr : detail::advertised_now(weak).value_or(std::vector<SocketAddr>{})) {
      out.push_back(addr.to_string());
    }
    return out;
  };
  state->relays = RelayTransport::start(std::move(relay_options), std::move(delivery));
  runtime::spawn_on(strand, detail::receive_loop(state));
  if (state->ip_transport && state->relays->has_relays()) {
    state->first_report_pending = true;
    // Relays are probed over IPv4 where the socket takes it: that is where NATs map.
    runtime::spawn(detail::report_loop(state, state->relays, state->local.is_v6() && !dual_stack));
    if (options.port_mapping && (!state->local.is_v6() || dual_stack) &&
        !state->local.is_loopback()) {
      runtime::spawn(detail::port_mapping_loop(state, state->relays, state->local.port()));
    }
  }
  return Endpoint(std::make_shared<detail::EndpointRef>(state));
}

std::vector<SocketAddr> detail::EndpointDriver::advertised_addresses() const {
  if (!ip_transport) return {};
  std::vector<SocketAddr> out =
      local.is_unspecified() ? detail::interface_addresses(local, dual_stack) : std::vector{local};
  if (port_mapped && std::find(out.begin(), out.end(), *port_mapped) == out.end()) {
    out.push_back(*port_mapped);
  }
  return out;
}

bool detail::EndpointDriver::is_this_host(const SocketAddr& addr) {
  const SocketAddr ip = addr.unmapped().with_port(0).with_scope(0);
  if (ip.is_loopback()) return true;
  constexpr Timestamp kReadAgainAfter = 1'000'000'000;  // ns
  const Timestamp now = now_ts();
  if (host_addresses_read == kNever || now - host_addresses_read > kReadAgainAfter) {
    SocketAddr any_port_v6;
    any_port_v6.storage.ss_family = AF_INET6;
    any_port_v6.length = sizeof(sockaddr_in6);
    host_addresses = detail::interface_addresses(any_port_v6, true);
    host_addresses_read = now;
  }
  return std::find(host_addresses.begin(), host_addresses.end(), ip) != host_addresses.end();
}

std::optional<std::vector<SocketAddr>> detail::advertised_now(
    const std::weak_ptr<EndpointDriver>& weak) {
  auto ep = weak.lock();
  if (!ep) return std::nullopt;
  std::lock_guard lock(ep->mu);
  if (ep->closed) return std::nullopt;
  return ep->advertised_addresses();
}

std::vector<SocketAddr> detail::EndpointDriver::path_candidates() const {
  std::vector<SocketAddr> out = advertised_addresses();
  if (!ip_transport) return out;
  for (const SocketAddr& mapped : mapped_addresses) {
    if (std::find(out.begin(), out.end(), mapped) == out.end()) out.push_back(mapped);
  }
  // A call to the peer carries a few candidates: those that cross NATs first, those of one
  // link or one host last.
  auto rank = [this](const SocketAddr& addr) {
    if (addr.is_loopback()) return 3;
    if (addr.is_link_local()) return 2;
    const bool mapped = std::find(mapped_addresses.begin(), mapped_addresses.end(), addr) !=
                            mapped_addresses.end() ||
                        (port_mapped && addr == *port_mapped);
    return mapped ? 0 : 1;
  };
  std::stable_sort(out.begin(), out.end(),
                   [&](const SocketAddr& a, const SocketAddr& b) { return rank(a) < rank(b); });
  return out;
}

detail::PathUpgrade::OwnAddresses detail::EndpointDriver::path_addresses() const {
  detail::PathUpgrade::OwnAddresses own{path_candidates(), std::nullopt, {}};
  if (dual_stack || local.is_v6()) own.link_scopes = detail::link_local_scopes();
  if (ip_transport && !port_mapped) own.varying_mapping = varying_mapping;
  return own;
}

const EndpointId& Endpoint::id() const { return ref_->state->identity.public_key; }
const SecretKey& Endpoint::secret_key() const { return ref_->state->identity.secret; }
SocketAddr Endpoint::local_addr() const { return ref_->state->local; }

std::optional<std::string> Endpoint::home_relay() const { return ref_->state->relays->home_url(); }

runtime::Task<Status> Endpoint::wait_online() {
  auto relays = ref_->state->relays;
  co_return co_await relays->wait_online();
}

bool Endpoint::is_relay_path(const SocketAddr& path) { return detail::is_relay_route(path); }

bool Endpoint::has_relays() const { return ref_->state->relays->has_relays(); }

std::vector<SocketAddr> Endpoint::direct_addresses() const {
  std::lock_guard lock(ref_->state->mu);
  return ref_->state->advertised_addresses();
}

void Endpoint::add_node_addr(const EndpointId& id, const std::vector<SocketAddr>& addresses,
                             const std::optional<std::string>& relay_url) {
  auto& ep = *ref_->state;
  std::optional<std::string> relay;
  if (relay_url && ep.relays->has_relays()) relay = ep.relays->canonical_url(*relay_url);
  std::lock_guard lock(ep.mu);
  for (auto it = addresses.rbegin(); it != addresses.rend(); ++it) ep.learn_address(id, *it);
  if (relay) ep.relay_route(id, *relay);
}

std::vector<SocketAddr> Endpoint::lookup(const EndpointId& id) const {
  std::lock_guard lock(ref_->state->mu);
  auto it = ref_->state->address_book.find(id);
  return it == ref_->state->address_book.end() ? std::vector<SocketAddr>{} : it->second;
}

bool Endpoint::is_closed() const {
  std::lock_guard lock(ref_->state->mu);
  return ref_->state->closed;
}

SocketCounters Endpoint::counters() const {
  auto relayed = ref_->state->relays->counters();
  std::lock_guard lock(ref_->state->mu);
  SocketCounters counters = ref_->state->counters;
  counters.relay_send_bytes = relayed.sent_bytes;
  counters.relay_recv_bytes = relayed.received_bytes;
  counters.relay_home_changes = relayed.home_changes;
  for (const auto& conn : ref_->state->live) {
    if (!conn->core->handshake_completed() || conn->is_closed()) continue;
    ++(detail::is_relay_route(conn->send_address()) ? counters.conns_relay : counters.conns_direct);
  }
  return counters;
}

runtime::Task<void> Endpoint::close() {
  auto ep = ref_->state;  // held by the frame: `this` may go while suspended
  {
    std::lock_guard lock(ep->mu);
    ep->close_locked();
  }
  // The receive loop ends once the socket close (posted to its strand) cancels its wait.
  auto loop_ended = [](std::shared_ptr<EndpointDriver> ep) -> runtime::Task<bool> {
    co_await ep->closed_waiters.wait_until(ep->mu, [&ep] { return ep->recv_loop_done; });
    co_return true;
  };
  co_await runtime::with_timeout(std::chrono::seconds(2), loop_ended(ep));
}

runtime::Task<void> Endpoint::closed() {
  auto ep = ref_->state;
  co_await ep->closed_waiters.wait_until(ep->mu, [&ep] { return ep->closed; });
}

runtime::Task<Result<Connection>> Endpoint::accept() {
  auto ref = ref_;  // the coroutine must not depend on `this` once suspended
  auto ep = ref->state;
  for (;;) {
    {
      std::lock_guard lock(ep->mu);
      if (!ep->incoming.empty()) {
        auto conn = std::move(ep->incoming.front());
        ep->incoming.pop_front();
        co_return Connection(std::make_shared<detail::ConnRef>(ref, conn));
      }
      if (ep->closed) co_return fail(Error::closed("endpoint closed, no incoming connection"));
    }
    co_await ep->accept_waiters.wait_until(ep->mu,
                                           [&ep] { return !ep->incoming.empty() || ep->closed; });
  }
}

namespace {

// A relayed dial waits this long for a direct one to finish first: on a LAN or loopback the
// direct handshake wins and the peer never sees a second connection.
constexpr auto kRelayHeadStart = std::chrono::milliseconds(250);
// Each direct address gets this long before the next one is tried as well (RFC 8305's
// "connection attempt delay"): a reachable one answers within it on a LAN, and an address that
// is no path at all (another network's private address) holds nothing up for long.
constexpr auto kAttemptDelay = std::chrono::milliseconds(100);
// The most direct addresses tried for one dial, whatever a peer's record lists.
constexpr size_t kMostDirectAttempts = 8;

using DialOutcome = std::optional<Result<std::shared_ptr<detail::ConnRef>>>;

// One handshake on one path. The connection is abandoned (closed) when the task is cancelled.
runtime::Task<DialOutcome> dial_path(std::shared_ptr<detail::EndpointRef> self, SocketAddr path,
                                     EndpointId id, std::vector<uint8_t> alpn,
                                     runtime::Duration delay) {
  if (delay.count() > 0) co_await runtime::sleep_for(delay);
  auto ep = self->state;
  std::shared_ptr<ConnectionDriver> conn;
  {
    std::lock_guard lock(ep->mu);
    if (ep->closed) co_return fail(Error::closed("endpoint closed"));
    conn = std::make_shared<ConnectionDriver>(ep, false);
    if (auto status = conn->init_client(path, id, alpn); !status) {
      for (auto& cid : conn->cids) ep->by_cid.erase(cid);
      co_return fail(status.error());
    }
    conn->published = true;
    ep->live.push_back(conn);
    conn->flush();
  }
  // From here a cancelled dial drops the handle, which closes the half-made connection.
  auto ref = std::make_shared<detail::ConnRef>(self, conn);
  co_await conn->state_waiters.wait_until(
      ep->mu, [&conn] { return conn->core->phase() != detail::ConnectionPhase::kHandshaking; });
  std::lock_guard lock(ep->mu);
  // A peer may close right after the handshake (its own hook refusing us, say): that is a
  // connection made and then closed, which closed() reports, not a failed connect.
  if (!conn->core->handshake_completed()) {
    co_return fail(conn->unreachable ? *conn->unreachable : conn->closed_error());
  }
  co_return std::move(ref);
}

// Two dials to one peer: the race ends at the first handshake, or once both have failed.
struct DialRace {
  std::mutex mu;
  int failures = 0;  // guarded by mu
  runtime::Doorbell both_failed;
};

// A failed dial waits for the other one unless that failed too, so that a quick failure on one
// path (the relay not knowing the peer, say) does not cut short a dial still under way.
runtime::Task<DialOutcome> settle(runtime::Task<DialOutcome> dial, std::shared_ptr<DialRace> race) {
  auto outcome = co_await std::move(dial);
  if (outcome && *outcome) co_return outcome;
  {
    std::lock_guard lock(race->mu);
    if (++race->failures == 2) {
      race->both_failed.ring();
      co_return outcome;
    }
  }
  co_await race->both_failed.wait();
  co_return outcome;
}

// The first of two dials to complete a handshake; the other is closed.
runtime::Task<Result<std::shared_ptr<detail::ConnRef>>> first_handshake(
    runtime::Task<DialOutcome> direct, runtime::Task<DialOutcome> relayed) {
  auto race = std::make_shared<DialRace>();
  auto outcome = co_await runtime::race(settle(std::move(direct), race),
                                        settle(std::move(relayed), race));
  auto take = [](std::optional<DialOutcome>& side) -> DialOutcome {
    if (!side || !*side) return std::nullopt;
    return std::move(*side);
  };
  DialOutcome a = take(outcome.first);
  DialOutcome b = take(outcome.second);
  if (a && *a) co_return std::move(*a);
  if (b && *b) co_return std::move(*b);
  if (b) co_return std::move(*b);  // the relay's reason says more than a direct time-out
  if (a) co_return std::move(*a);
  co_return fail(Error::closed("endpoint closed"));
}

// The direct addresses in the order they are tried: IPv6 and IPv4 in turn, IPv6 first (RFC
// 8305: where both work, IPv6 usually has no NAT in the way), and those of this host last, as
// a peer's loopback address reaches it only from its own host (where its others do too).
std::vector<SocketAddr> direct_attempts(std::vector<SocketAddr> addresses) {
  std::vector<SocketAddr> v6, v4;
  for (const auto& a : addresses) (a.is_v6() ? v6 : v4).push_back(a);
  addresses.clear();
  for (size_t i = 0; i < std::max(v6.size(), v4.size()); ++i) {
    if (i < v6.size()) addresses.push_back(v6[i]);
    if (i < v4.size()) addresses.push_back(v4[i]);
  }
  // Those of one link (a link-local address tried on each of our links) and of this host last.
  auto rank = [](const SocketAddr& a) { return a.is_loopback() ? 2 : a.is_link_local() ? 1 : 0; };
  std::stable_sort(addresses.begin(), addresses.end(),
                   [&](const SocketAddr& a, const SocketAddr& b) { return rank(a) < rank(b); });
  if (addresses.size() > kMostDirectAttempts) addresses.resize(kMostDirectAttempts);
  return addresses;
}

// Dials `candidates` (not empty) one after another, each started kAttemptDelay after the one
// before, or as soon as that failed: the first handshake wins and the others are closed.
runtime::Task<DialOutcome> dial_direct(std::shared_ptr<detail::EndpointRef> self,
                                       std::vector<SocketAddr> candidates, EndpointId id,
                                       std::vector<uint8_t> alpn, runtime::Duration delay) {
  if (delay.count() > 0) co_await runtime::sleep_for(delay);
  const SocketAddr first = candidates.front();
  if (candidates.size() == 1) {
    co_return co_await dial_path(self, first, id, alpn, runtime::Duration::zero());
  }
  candidates.erase(candidates.begin());
  co_return co_await first_handshake(
      dial_path(self, first, id, alpn, runtime::Duration::zero()),
      dial_direct(self, std::move(candidates), id, alpn, kAttemptDelay));
}

}  // namespace

runtime::Task<Result<Connection>> Endpoint::connect(EndpointId id, std::vector<SocketAddr> hints,
                                                    std::vector<uint8_t> alpn,
                                                    std::optional<std::string> relay_hint) {
  auto self = ref_;  // the coroutine must not depend on `this` once suspended
  auto ep = self->state;
  for (const auto& hook : ep->hooks) {
    ConnectInfo connect_info{id, alpn};  // named: g++ 12 double-destroys braced temporaries
    HookOutcome outcome = co_await hook->before_connect(connect_info);
    if (!outcome.accepted) co_return fail(Error::closed("connection rejected: " + outcome.reason));
  }
  const bool relays = ep->relays->has_relays();
  std::optional<std::string> relay_url;
  if (relays && relay_hint) relay_url = ep->relays->canonical_url(*relay_hint);
  std::vector<SocketAddr> known_addresses;
  {
    std::lock_guard lock(ep->mu);
    if (auto it = ep->address_book.find(id); it != ep->address_book.end()) known_addresses = it->second;
    if (relays && !relay_url) {
      if (const auto* route = ep->routes.find(id)) relay_url = route->relay_url;
    }
  }
  for (const auto& known : known_addresses) {
    if (std::find(hints.begin(), hints.end(), known) == hints.end()) hints.push_back(known);
  }
  auto usable = [&ep](std::vector<SocketAddr>& addresses) {
    if (!ep->ip_transport) addresses.clear();
    std::erase_if(addresses, [&](const SocketAddr& a) {
      return !ep->reaches(a) || detail::is_relay_route(a);
    });
    if (std::any_of(addresses.begin(), addresses.end(), [](auto& a) { return a.is_link_local(); })) {
      addresses = detail::with_link_scopes(addresses, detail::link_local_scopes());
    }
  };
  usable(hints);
  if (ep->discovery && hints.empty()) {
    // Peers on our link answer within milliseconds; the wait is bounded for those that are not.
    constexpr auto kLocalLookup = std::chrono::milliseconds(500);
    hints = co_await ep->discovery->lookup(id, kLocalLookup);
    usable(hints);
    std::lock_guard lock(ep->mu);
    for (auto it = hints.rbegin(); it != hints.rend(); ++it) ep->learn_address(id, *it);
  }
  if (relays && hints.empty() && !relay_url) {
    // Nothing known here: ask every relay of the map for the peer's signed record.
    if (auto record = co_await ep->relays->lookup(id)) {
      relay_url = ep->relays->canonical_url(record->relay_url);
      for (const auto& text : record->direct_addresses) {
        if (auto addr = SocketAddr::parse(text)) hints.push_back(*addr);
      }
      usable(hints);
      std::lock_guard lock(ep->mu);
      for (auto it = hints.rbegin(); it != hints.rend(); ++it) ep->learn_address(id, *it);
    } else {
      relay_url = "";  // no record: the peer may still be on our home relay
    }
  }
  std::optional<SocketAddr> route;
  if (relay_url) {
    std::lock_guard lock(ep->mu);
    route = ep->relay_route(id, *relay_url);
  }
  if (hints.empty() && !route) {
    co_return fail(Error::invalid_argument("no known address for endpoint " + to_hex(id)));
  }
  Result<std::shared_ptr<detail::ConnRef>> made = fail(Error::closed("endpoint closed"));
  std::optional<runtime::Task<DialOutcome>> direct;
  if (!hints.empty()) {
    direct.emplace(
        dial_direct(self, direct_attempts(std::move(hints)), id, alpn, runtime::Duration::zero()));
  }
  if (direct && route) {
    made = co_await first_handshake(std::move(*direct),
                                    dial_path(self, *route, id, alpn, kRelayHeadStart));
  } else {
    runtime::Task<DialOutcome> only =
        direct ? std::move(*direct) : dial_path(self, *route, id, alpn, runtime::Duration::zero());
    auto outcome = co_await std::move(only);
    if (outcome) made = std::move(*outcome);
  }
  if (!made) co_return fail(made.error());
  auto ref = std::move(*made);
  auto conn = ref->state;
  if (auto refusal = co_await detail::run_after_handshake_hooks(ep, conn, false)) {
    co_return fail(Error::closed("connection rejected: " + *refusal));
  }
  if (log::enabled()) {
    log::debug("Connection established. local=" + short_id(ep->identity.public_key) +
               " remote=" + short_id(id));
  }
  co_return Connection(std::move(ref));
}

}  // namespace vorel::net
