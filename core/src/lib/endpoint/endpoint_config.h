// How an endpoint is to be built: the record Python fills (`EndpointConfig`), its checked core
// form (`CoreEndpointConfig`) and the transport settings derived from it
// (`build_endpoint_config`).
//
// Values; thread safety: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/net/endpoint.h"

namespace vorel::endpoint {

// What the admission hooks do when Python does not answer in time.
class HookFailureMode {
 public:
  enum Value : uint8_t { FailOpen, FailClosed };
  constexpr HookFailureMode(Value value) : value_(value) {}  // NOLINT: implicit by design

  // Trims surrounding whitespace and folds ASCII case, then takes "open", "fail_open",
  // "fail-open", "closed", "fail_closed" or "fail-closed"; nullopt for anything else.
  static std::optional<HookFailureMode> from_config_str(std::string_view text);

  Value value() const { return value_; }
  bool operator==(const HookFailureMode&) const = default;

 private:
  Value value_;
};

// The fields Python's record and the core record share.
struct EndpointSettings {
  std::vector<std::vector<uint8_t>> alpns;
  std::optional<std::string> relay_mode;
  std::optional<std::vector<uint8_t>> secret_key;
  bool enable_monitoring = false;
  bool enable_hooks = false;
  uint64_t hook_timeout_ms = 5000;
  std::optional<std::string> bind_addr;
  bool clear_ip_transports = false;
  bool clear_relay_transports = false;
  std::optional<std::string> portmapper_config;
  std::optional<std::string> proxy_url;
  bool proxy_from_env = false;
  std::optional<uint64_t> transport_max_concurrent_bidi_streams;
  std::optional<uint64_t> transport_max_concurrent_uni_streams;
  std::optional<uint64_t> transport_stream_receive_window;
  std::optional<uint64_t> transport_receive_window;
  std::optional<uint64_t> transport_send_window;
  std::optional<uint64_t> transport_max_idle_timeout_ms;
  std::optional<uint64_t> transport_keep_alive_interval_ms;
  std::optional<uint16_t> transport_initial_mtu;
  std::optional<size_t> transport_datagram_receive_buffer_size;
  std::optional<size_t> transport_datagram_send_buffer_size;
  std::optional<bool> transport_send_fairness;
  std::optional<bool> transport_enable_segmentation_offload;
  bool enable_local_discovery = false;
  std::optional<std::string> data_dir;
};

// The record Python fills; nothing but types is checked until it is used.
struct EndpointConfig : EndpointSettings {
  std::string hook_failure_mode = "fail_open";
};

// The checked form: the failure mode parsed, plus the relay URLs that only C++ callers fill.
struct CoreEndpointConfig : EndpointSettings {
  HookFailureMode hook_failure_mode = HookFailureMode::FailOpen;
  std::vector<std::string> relay_urls;  // used with relay mode "custom" only
};

// The message refusing a failure-mode text: ... got "<text, escaped>".
std::string hook_failure_mode_error(std::string_view text);

// Copies every field, leaves `relay_urls` empty and parses `hook_failure_mode`.
// Errors (kInvalidArgument): `hook_failure_mode_error`.
[[nodiscard]] Result<CoreEndpointConfig> to_core_config(const EndpointConfig& config);

// Relay servers the endpoint uses.
struct RelayMode {
  enum Kind : uint8_t { kDefault, kStaging, kDisabled, kCustom };
  Kind kind = kDefault;
  std::vector<std::string> urls;  // kCustom only
};

// Matched exactly. Errors (kInvalidArgument): "unsupported relay_mode: {}", and for "custom"
// "custom relay_mode requires at least one relay_url" or "invalid relay_urls: {}".
[[nodiscard]] Result<RelayMode> relay_mode_from_config(const CoreEndpointConfig& config);

// The relay URLs of a mode: "default" takes the comma-separated VOREL_RELAY_URLS (the built-in
// list is empty, as no public relays are run), "staging" VOREL_STAGING_RELAY_URLS, "custom" its
// own URLs, "disabled" none.
std::vector<std::string> relay_map(const RelayMode& mode);

// Everything binding an endpoint needs: the transport's options (relay map, proxy and transport
// switches included) and the settings kept beside them.
struct EndpointBuilder {
  net::EndpointOptions options;
  RelayMode relay_mode;
};

// Resolves the relay mode, applies the transport knobs, the identity, the bind address, port
// mapping and proxy, in that order; the first failure ends it. Errors (kInvalidArgument) name
// the offending attribute, e.g. "transport_initial_mtu must be at least 1200".
[[nodiscard]] Result<EndpointBuilder> build_endpoint_config(const CoreEndpointConfig& config);

}  // namespace vorel::endpoint
