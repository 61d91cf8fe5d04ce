/*
 * Creates a client over a bound network endpoint and opens or accepts connections through it.
 * `create` fills in a configuration and goes through `create_with_config`, which holds the checks
 * and the bind. `connect` and `connect_node_addr` differ in how they get the target's id and
 * addresses, then meet in `dial`. Failures come back as the error of a Result, passed on from the
 * step that failed.
 */
#include "core/src/lib/net_client.h"

#include "platform/base/log.h"

namespace vorel {

runtime::Task<Result<CoreNetClient>> CoreNetClient::create(std::vector<uint8_t> alpn) {
  // Everything but the one ALPN stays at the configuration's defaults.
  CoreEndpointConfig config;
  config.alpns.push_back(std::move(alpn));
  co_return co_await create_with_config(std::move(config));
}

runtime::Task<Result<CoreNetClient>> CoreNetClient::create_with_config(CoreEndpointConfig config) {
  auto builder = build_endpoint_config(config);
  if (!builder) co_return fail(builder.error());
  // Checked before the bind, so a refused configuration never opens an endpoint.
  if (!builder->ip_transports) {
    // Relay-only would leave nothing to carry packets: this platform has no relay transport.
    co_return fail(Error::invalid_argument(
        "clear_ip_transports leaves no transport: relay transports are not available"));
  }
  auto endpoint = net::Endpoint::bind(std::move(builder->options));
  if (!endpoint) co_return fail(endpoint.error());
  // Without relay servers an endpoint is online as soon as its socket is bound.
  co_return CoreNetClient(std::move(*endpoint), std::move(builder->relay_mode));
}

// Uses no member and takes its arguments by value, so they live in the coroutine's own frame for
// as long as the connect is pending.
runtime::Task<Result<CoreConnection>> CoreNetClient::dial(net::Endpoint endpoint,
                                                          net::EndpointId id,
                                                          std::vector<net::SocketAddr> hints,
                                                          std::vector<uint8_t> alpn) {
  auto connection = co_await endpoint.connect(id, std::move(hints), std::move(alpn));
  if (!connection) co_return fail(connection.error());
  // The guard spares building the message when logging is off.
  if (log::enabled()) {
    log::debug("Connection established. me=" + net::short_id(endpoint.id()) +
               " remote=" + net::short_id(id));
  }
  co_return CoreConnection(std::move(*connection));
}

runtime::Task<Result<CoreConnection>> CoreNetClient::connect(std::string node_id,
                                                             std::vector<uint8_t> alpn) const {
  // Copied into the frame so that nothing after a suspension reads `this`; the client may be
  // destroyed while the connect is pending. The other coroutines below do the same.
  net::Endpoint endpoint = endpoint_;
  auto id = net::parse_endpoint_id(node_id);
  if (!id) co_return fail(id.error());
  // The empty hint list leaves it to the endpoint to find an address for the id;
  // `connect_node_addr` is the variant that brings addresses along.
  co_return co_await dial(std::move(endpoint), *id, {}, std::move(alpn));
}

runtime::Task<Result<CoreConnection>> CoreNetClient::connect_node_addr(
    CoreNodeAddr addr, std::vector<uint8_t> alpn) const {
  net::Endpoint endpoint = endpoint_;
  auto target = core_to_endpoint_addr(addr);
  if (!target) co_return fail(target.error());
  // A relay URL is only a hint; with no relay transport the direct addresses are what is dialled.
  co_return co_await dial(std::move(endpoint), target->id, std::move(target->direct_addresses),
                          std::move(alpn));
}

runtime::Task<Result<CoreConnection>> CoreNetClient::accept() const {
  net::Endpoint endpoint = endpoint_;
  auto connection = co_await endpoint.accept();
  if (!connection) co_return fail(connection.error());
  co_return CoreConnection(std::move(*connection));
}

runtime::Task<void> CoreNetClient::close() const {
  net::Endpoint endpoint = endpoint_;
  co_await endpoint.close();
}

runtime::Task<void> CoreNetClient::closed() const {
  net::Endpoint endpoint = endpoint_;
  co_await endpoint.closed();
}

std::string CoreNetClient::endpoint_id() const { return net::to_hex(endpoint_.id()); }

// Built afresh on each call from the endpoint's current direct addresses, so an earlier result can
// be out of date. No relay is filled in.
CoreNodeAddr CoreNetClient::endpoint_addr() const {
  EndpointAddr addr;
  addr.id = endpoint_.id();
  addr.direct_addresses = endpoint_.direct_addresses();
  return endpoint_addr_to_core(addr);
}

}  // namespace vorel
