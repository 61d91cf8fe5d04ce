/*
 * Binds one QUIC endpoint and hands out its dialled and accepted connections wrapped as RPC
 * connections. Creation turns the configuration into bind options, adds the monitoring and
 * admission hooks to them, binds, and then waits for the relay unless relays are disabled. Both
 * ways of dialling parse their target first and meet in `dial`. The waiting methods copy the
 * endpoint handle before they suspend, so a call under way no longer depends on the object it was
 * made on. The remaining methods read the shared endpoint or monitor at the moment of the call.
 */
#include "core/src/lib/router/net_client.h"

#include "platform/base/log.h"

namespace vorel::router {

runtime::Task<Result<CoreEndpoint>> CoreEndpoint::create(std::vector<uint8_t> alpn) {
  endpoint::CoreEndpointConfig config;
  config.alpns.push_back(std::move(alpn));
  co_return co_await create_with_config(std::move(config));
}

runtime::Task<Result<CoreEndpoint>> CoreEndpoint::create_with_config(
    endpoint::CoreEndpointConfig config) {
  auto builder = build_endpoint_config(config);
  if (!builder) co_return fail(builder.error());
  // Checked before anything is bound. With IP transport off, one relay URL is enough to pass; an
  // empty relay list is refused.
  if (!builder->options.ip_transport && builder->options.relay_urls.empty()) {
    co_return fail(Error::invalid_argument(
        "clear_ip_transports leaves no transport: the relay map is empty"));
  }
  // Both hook blocks must run before `bind`, which takes the options, hook chain included.
  std::optional<monitor::CoreMonitor> monitor;
  if (config.enable_monitoring) {
    auto [created, hook] = monitor::CoreMonitor::create();
    monitor.emplace(std::move(created));
    builder->options.hooks.push_back(std::move(hook));
  }
  Hooks hooks;
  if (config.enable_hooks) {
    auto [adapter, receiver] = admission::CoreHooksAdapter::new_with_failure_mode(
        config.hook_timeout_ms, config.hook_failure_mode);
    // The chain gets a copy of the adapter pointer and `hooks` keeps the other, through which
    // `close` later reaches it. The copy has to come first, because the next line moves the
    // pointer away.
    builder->options.hooks.push_back(adapter);
    hooks.adapter = std::move(adapter);
    hooks.slot = std::make_shared<admission::HookReceiverSlot>(std::move(receiver));
  }
  // Only `options` is moved out here; `relay_mode` is still read below and then handed to the
  // endpoint.
  auto endpoint = net::Endpoint::bind(std::move(builder->options));
  if (!endpoint) co_return fail(endpoint.error());
  // Online: connected to the home relay with our record published; at once with no relays.
  // No time limit, as the platform asks: a caller bounds it by cancelling, which drops (and so
  // closes) the endpoint.
  if (builder->relay_mode.kind != endpoint::RelayMode::kDisabled) {
    if (auto online = co_await endpoint->wait_online(); !online) co_return fail(online.error());
  }
  // The per-second path sampler is not started: it would only feed figures that nothing reports.
  co_return CoreEndpoint(std::move(*endpoint), std::move(builder->relay_mode), std::move(monitor),
                         std::move(hooks));
}

// Static and by value throughout: the coroutine owns its handle, hints and ALPN for the whole
// handshake and needs no `CoreEndpoint` to stay alive.
runtime::Task<Result<connection::RpcConnection>> CoreEndpoint::dial(
    net::Endpoint endpoint, net::EndpointId id, std::vector<net::SocketAddr> hints,
    std::vector<uint8_t> alpn, std::optional<std::string> relay_hint) {
  auto connection =
      co_await endpoint.connect(id, std::move(hints), std::move(alpn), std::move(relay_hint));
  if (!connection) co_return fail(connection.error());
  if (log::enabled()) {
    log::debug("Connection established. me=" + net::short_id(endpoint.id()) +
               " remote=" + net::short_id(id));
  }
  co_return connection::RpcConnection(std::move(*connection));
}

runtime::Task<Result<connection::RpcConnection>> CoreEndpoint::connect(
    std::string node_id, std::vector<uint8_t> alpn) const {
  net::Endpoint endpoint = endpoint_;
  auto id = net::parse_endpoint_id(node_id);
  if (!id) co_return fail(id.error());
  // No address hints and no relay are passed, so the identity alone must lead to the peer.
  co_return co_await dial(std::move(endpoint), *id, {}, std::move(alpn));
}

runtime::Task<Result<connection::RpcConnection>> CoreEndpoint::connect_node_addr(
    endpoint::CoreNodeAddr addr, std::vector<uint8_t> alpn) const {
  net::Endpoint endpoint = endpoint_;
  // The whole address is converted before dialling, so one that does not parse fails without any
  // network traffic.
  auto target = core_to_endpoint_addr(addr);
  if (!target) co_return fail(target.error());
  co_return co_await dial(std::move(endpoint), target->id, std::move(target->direct_addresses),
                          std::move(alpn), std::move(target->relay_url));
}

runtime::Task<Result<connection::RpcConnection>> CoreEndpoint::accept() const {
  net::Endpoint endpoint = endpoint_;
  auto connection = co_await endpoint.accept();
  if (!connection) co_return fail(connection.error());
  co_return connection::RpcConnection(std::move(*connection));
}

runtime::Task<void> CoreEndpoint::close() const {
  net::Endpoint endpoint = endpoint_;
  // Copied before the wait for the same reason as the endpoint: after it, `hooks_` may no longer
  // exist.
  auto adapter = hooks_.adapter;
  co_await endpoint.close();
  // A pending or later NodeHookReceiver.recv() then sees the end of its channel.
  if (adapter) adapter->close();
}

runtime::Task<void> CoreEndpoint::closed() const {
  net::Endpoint endpoint = endpoint_;
  co_await endpoint.closed();
}

std::string CoreEndpoint::endpoint_id() const { return net::to_hex(endpoint_.id()); }

endpoint::CoreNodeAddr CoreEndpoint::endpoint_addr() const {
  endpoint::EndpointAddr addr;
  addr.id = endpoint_.id();
  addr.direct_addresses = endpoint_.direct_addresses();
  addr.relay_url = endpoint_.home_relay();
  return endpoint::endpoint_addr_to_core(addr);
}

// Only the slot is dropped, so `has_hooks()` turns false on the copy while the adapter stays:
// closing through the copy still ends the hook channel.
CoreEndpoint CoreEndpoint::without_hook_receiver() const {
  CoreEndpoint copy = *this;
  copy.hooks_.slot.reset();
  return copy;
}

std::optional<monitor::CoreRemoteInfo> CoreEndpoint::remote_info(const std::string& id) const {
  if (!monitor_) return std::nullopt;
  return monitor_->remote_info(id);
}

std::vector<monitor::CoreRemoteInfo> CoreEndpoint::remote_info_iter() const {
  if (!monitor_) return {};
  return monitor_->remote_info_iter();
}

monitor::TransportMetrics CoreEndpoint::transport_metrics() const {
  // One snapshot serves all figures. The plain byte counts include IPv6, so IPv4 is the
  // difference: 1000 bytes sent with 300 over IPv6 give 700 for IPv4.
  const net::SocketCounters counters = endpoint_.counters();
  monitor::TransportMetrics metrics;
  metrics.send_ipv6 = counters.send_bytes_ipv6;
  metrics.send_ipv4 = counters.send_bytes - counters.send_bytes_ipv6;
  metrics.recv_data_ipv6 = counters.recv_bytes_ipv6;
  metrics.recv_data_ipv4 = counters.recv_bytes - counters.recv_bytes_ipv6;
  metrics.recv_datagrams = counters.recv_packets;
  metrics.num_conns_opened = counters.conns_opened;
  metrics.num_conns_closed = counters.conns_closed;
  metrics.send_relay = counters.relay_send_bytes;
  metrics.recv_data_relay = counters.relay_recv_bytes;
  metrics.relay_home_change = counters.relay_home_changes;
  // Every connection has exactly one path: a direct one or a relayed one.
  metrics.num_conns_direct = counters.conns_direct;
  metrics.paths_direct = counters.conns_direct;
  metrics.paths_relay = counters.conns_relay;
  metrics.holepunch_attempts = counters.holepunch_attempts;
  metrics.net_reports = counters.net_reports;
  metrics.net_reports_full = counters.net_reports_full;
  return metrics;
}

}  // namespace vorel::router
