// The core's bare endpoint: one bound QUIC endpoint with a fixed set of accepted ALPNs, able to
// dial and to accept, plus the settings it was built with. Copies share the endpoint; closing
// through any copy closes it for all.
//
// Coroutines read the handle when they first run: keep the object alive until then.
// Thread safety: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/src/lib/admission/hooks_adapter.h"
#include "core/src/lib/connection/connection.h"
#include "core/src/lib/endpoint/endpoint_config.h"
#include "core/src/lib/endpoint/node_addr.h"
#include "core/src/lib/monitor/monitor.h"
#include "core/src/lib/monitor/transport_metrics.h"
#include "platform/base/error.h"
#include "platform/net/endpoint.h"
#include "platform/runtime/task.h"

namespace vorel::router {

class CoreEndpoint {
 public:
  // An endpoint accepting `alpn`, with a fresh identity and every other setting at its default.
  // Errors: bind failures (kIo). Cancellation: total.
  static runtime::Task<Result<CoreEndpoint>> create(std::vector<uint8_t> alpn);
  // Builds the endpoint from `config` and binds it; with `enable_monitoring` the monitor's
  // hook goes first in the hook chain, with `enable_hooks` the admission adapter second (its
  // receiver waits in the hook receiver slot). Errors: the configuration's refusals
  // (kInvalidArgument, see build_endpoint_config), bind failures. Cancellation: total.
  static runtime::Task<Result<CoreEndpoint>> create_with_config(
      endpoint::CoreEndpointConfig config);

  // Dials `node_id` (hex or base32 text) by what the address lookup knows. Errors: the identity's
  // parse error, no known address, handshake failures. Cancellation: total.
  runtime::Task<Result<connection::RpcConnection>> connect(std::string node_id,
                                                           std::vector<uint8_t> alpn) const;
  // Dials with the addresses of `addr` as hints. Errors as `connect`, plus address parse errors.
  runtime::Task<Result<connection::RpcConnection>> connect_node_addr(
      endpoint::CoreNodeAddr addr, std::vector<uint8_t> alpn) const;
  // The next incoming connection. Errors: kClosed "endpoint closed, no incoming connection".
  runtime::Task<Result<connection::RpcConnection>> accept() const;

  // Closes every connection and the socket, within the transport's bounded shutdown.
  runtime::Task<void> close() const;
  // Completes once the endpoint has been closed by any holder. Cancellation: total.
  runtime::Task<void> closed() const;

  std::string endpoint_id() const;  // 64 lower-case hex characters
  endpoint::CoreNodeAddr endpoint_addr() const;
  const net::SecretKey& secret_key() const { return endpoint_.secret_key(); }
  const net::Endpoint& endpoint() const { return endpoint_; }
  const endpoint::RelayMode& relay_mode() const { return relay_mode_; }

  // Admission hooks: the slot holding the receiver until it is taken (null without hooks).
  const std::shared_ptr<admission::HookReceiverSlot>& hook_receiver_slot() const {
    return hooks_.slot;
  }
  bool has_hooks() const { return hooks_.slot != nullptr; }
  // A handle sharing the endpoint and monitor but not the hook receiver.
  CoreEndpoint without_hook_receiver() const;

  // Monitoring: nullopt / empty without a monitor.
  bool has_monitoring() const { return monitor_.has_value(); }
  std::optional<monitor::CoreRemoteInfo> remote_info(const std::string& id) const;
  std::vector<monitor::CoreRemoteInfo> remote_info_iter() const;

  // The transport's counters now. This transport has no hole punching or net reports yet: those
  // counters stay 0.
  monitor::TransportMetrics transport_metrics() const;

 private:
  struct Hooks {
    std::shared_ptr<admission::CoreHooksAdapter> adapter;  // closed with the endpoint
    std::shared_ptr<admission::HookReceiverSlot> slot;
  };
  CoreEndpoint(net::Endpoint endpoint, endpoint::RelayMode relay_mode,
               std::optional<monitor::CoreMonitor> monitor, Hooks hooks)
      : endpoint_(std::move(endpoint)),
        relay_mode_(std::move(relay_mode)),
        monitor_(std::move(monitor)),
        hooks_(std::move(hooks)) {}
  // Dials and wraps; logs the established connection.
  static runtime::Task<Result<connection::RpcConnection>> dial(
      net::Endpoint endpoint, net::EndpointId id, std::vector<net::SocketAddr> hints,
      std::vector<uint8_t> alpn, std::optional<std::string> relay_hint = std::nullopt);

  net::Endpoint endpoint_;
  endpoint::RelayMode relay_mode_;
  std::optional<monitor::CoreMonitor> monitor_;
  Hooks hooks_;
};

}  // namespace vorel::router
