#include "core/src/lib/endpoint/endpoint_config.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <limits>

#include "core/src/lib/endpoint/debug_text.h"
#include "core/src/lib/endpoint/url.h"

namespace vorel::endpoint {
namespace {

// QUIC's variable-length integers spend two of their 64 bits on the length, which leaves 62 for
// the value.
constexpr uint64_t kVarintLimit = uint64_t(1) << 62;
// The transport keeps durations in nanoseconds in 64 bits, the all-ones value meaning "none".
constexpr uint64_t kMaxDurationMs = (std::numeric_limits<uint64_t>::max() - 1) / 1'000'000;
// QUIC requires every path to carry datagrams of at least this many bytes.
constexpr uint16_t kMinInitialMtu = 1200;

Error knob_error(const char* attribute, const char* rule) {
  return Error::invalid_argument(std::string(attribute) + " " + rule);
}

// A QUIC flow-control or stream-count value travels as a variable-length integer.
Status check_varint(const std::optional<uint64_t>& value, const char* attribute) {
  // An unset value passes. 2^62 - 1 is the largest number accepted.
  if (value && *value >= kVarintLimit) return fail(knob_error(attribute, "must be less than 2^62"));
  return {};
}

// Applies the optional knobs onto the transport's defaults; a knob left unset keeps its default.
Status apply_transport_knobs(const CoreEndpointConfig& c, net::TransportConfig& t) {
  // These four values are all checked before the first of them is stored.
  if (auto s = check_varint(c.transport_max_concurrent_bidi_streams,
                            "transport_max_concurrent_bidi_streams");
      !s)
    return s;
  if (auto s = check_varint(c.transport_max_concurrent_uni_streams,
                            "transport_max_concurrent_uni_streams");
      !s)
    return s;
  if (auto s = check_varint(c.transport_stream_receive_window, "transport_stream_receive_window");
      !s)
    return s;
  if (auto s = check_varint(c.transport_receive_window, "transport_receive_window"); !s) return s;
  if (c.transport_max_concurrent_bidi_streams) {
    t.max_concurrent_bidi_streams = *c.transport_max_concurrent_bidi_streams;
  }
  if (c.transport_max_concurrent_uni_streams) {
    t.max_concurrent_uni_streams = *c.transport_max_concurrent_uni_streams;
  }
  if (c.transport_stream_receive_window)
    t.stream_receive_window = *c.transport_stream_receive_window;
  if (c.transport_receive_window) t.receive_window = *c.transport_receive_window;
  // The send window limits local buffering and is not announced to the peer, so it needs no
  // variable-length integer check.
  if (c.transport_send_window) t.send_window = *c.transport_send_window;

  if (auto idle = c.transport_max_idle_timeout_ms) {
    if (*idle == 0)
      return fail(knob_error("transport_max_idle_timeout_ms", "must be greater than zero"));
    // The limit works out at 18446744073709 ms; one more would not fit in 64 bits of nanoseconds.
    // Unlike the keep-alive interval below, a larger value is refused, not lowered.
    if (*idle > kMaxDurationMs) {
      return fail(
          knob_error("transport_max_idle_timeout_ms", "is too large for a QUIC idle timeout"));
    }
    t.max_idle_timeout = std::chrono::milliseconds(*idle);
  }
  if (auto interval = c.transport_keep_alive_interval_ms) {
    if (*interval == 0) {
      return fail(knob_error("transport_keep_alive_interval_ms", "must be greater than zero"));
    }
    // Longer than any idle timeout means "never"; saturate rather than overflow nanoseconds.
    t.keep_alive_interval = std::chrono::milliseconds(std::min(*interval, kMaxDurationMs));
  }
  if (auto mtu = c.transport_initial_mtu) {
    // 1199 is refused and 1200 accepted; there is no upper check here beyond the 16-bit type.
    if (*mtu < kMinInitialMtu)
      return fail(Error::invalid_argument("transport_initial_mtu must be at least 1200"));
    t.initial_mtu = *mtu;
  }
  // Zero is the transport's own "no receive buffer": incoming datagrams disabled.
  if (c.transport_datagram_receive_buffer_size) {
    t.datagram_receive_buffer_size = *c.transport_datagram_receive_buffer_size;
  }
  if (c.transport_datagram_send_buffer_size) {
    t.datagram_send_buffer_size = *c.transport_datagram_send_buffer_size;
  }
  if (c.transport_send_fairness) t.send_fairness = *c.transport_send_fairness;
  if (c.transport_enable_segmentation_offload) {
    t.enable_segmentation_offload = *c.transport_enable_segmentation_offload;
  }
  return {};
}

}  // namespace

std::optional<HookFailureMode> HookFailureMode::from_config_str(std::string_view text) {
  // `std::isspace` is undefined for negative values other than EOF, hence the cast for bytes above
  // 0x7f.
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  // Case is folded by hand on a copy, so the result does not depend on the locale. " Fail-Open "
  // is trimmed, becomes "fail-open" and gives FailOpen.
  std::string folded(text);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  if (folded == "open" || folded == "fail_open" || folded == "fail-open") return FailOpen;
  if (folded == "closed" || folded == "fail_closed" || folded == "fail-closed") return FailClosed;
  return std::nullopt;
}

std::string hook_failure_mode_error(std::string_view text) {
  // The text is quoted as the caller gave it, before trimming and folding, with control characters
  // made visible.
  return "hook_failure_mode must be 'fail_open' or 'fail_closed', got " + quote_debug(text);
}

Result<CoreEndpointConfig> to_core_config(const EndpointConfig& config) {
  auto mode = HookFailureMode::from_config_str(config.hook_failure_mode);
  if (!mode)
    return fail(Error::invalid_argument(hook_failure_mode_error(config.hook_failure_mode)));
  CoreEndpointConfig core;
  // Assigning through the base class copies all the shared fields at once, so a field added to
  // `EndpointSettings` is carried over without a change here. The failure mode lies outside that
  // base with a different type in each record, so it is set separately.
  static_cast<EndpointSettings&>(core) = config;
  core.hook_failure_mode = *mode;
  return core;
}

Result<RelayMode> relay_mode_from_config(const CoreEndpointConfig& config) {
  // An unset mode counts as "default". For every mode but "custom", `relay_urls` is ignored, even
  // when filled.
  if (!config.relay_mode || *config.relay_mode == "default")
    return RelayMode{RelayMode::kDefault, {}};
  const std::string& mode = *config.relay_mode;
  if (mode == "staging") return RelayMode{RelayMode::kStaging, {}};
  if (mode == "disabled") return RelayMode{RelayMode::kDisabled, {}};
  if (mode != "custom") return fail(Error::invalid_argument("unsupported relay_mode: " + mode));
  if (config.relay_urls.empty()) {
    return fail(Error::invalid_argument("custom relay_mode requires at least one relay_url"));
  }
  for (const std::string& url : config.relay_urls) {
    // Parsing serves only as a check: the URLs are passed on as they were written. One bad URL
    // refuses the whole list.
    if (auto parsed = parse_url(url); !parsed) {
      return fail(Error::invalid_argument("invalid relay_urls: " + parsed.error().display()));
    }
  }
  return RelayMode{RelayMode::kCustom, config.relay_urls};
}

namespace {

// URLs from a comma-separated list, blanks dropped.
std::vector<std::string> split_urls(const char* text) {
  std::vector<std::string> urls;
  if (text == nullptr) return urls;
  std::string_view rest(text);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    // Without a comma, `find` returns npos and `substr` takes the whole remainder. For "a, ,b" the
    // pieces are "a", " " and "b"; the blank one is dropped after trimming.
    std::string_view piece = rest.substr(0, comma);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    if (!piece.empty()) urls.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return urls;
}

}  // namespace

// The environment is read on each call, and an unset variable gives an empty list because
// `split_urls` accepts null.
std::vector<std::string> relay_map(const RelayMode& mode) {
  switch (mode.kind) {
    case RelayMode::kDefault:
      // The built-in list is empty: this project runs no public relays.
      return split_urls(std::getenv("VOREL_RELAY_URLS"));
    case RelayMode::kStaging:
      return split_urls(std::getenv("VOREL_STAGING_RELAY_URLS"));
    case RelayMode::kCustom:
      return mode.urls;
    case RelayMode::kDisabled:
      return {};
  }
  // Reached only if `kind` holds a value outside the enumeration.
  return {};
}

Result<EndpointBuilder> build_endpoint_config(const CoreEndpointConfig& config) {
  auto relay_mode = relay_mode_from_config(config);
  if (!relay_mode) return fail(relay_mode.error());
  EndpointBuilder builder;
  builder.relay_mode = std::move(*relay_mode);
  builder.options.alpns = config.alpns;
  if (auto s = apply_transport_knobs(config, builder.options.transport); !s) return fail(s.error());

  if (config.secret_key) {
    if (config.secret_key->size() != 32) {
      return fail(Error::invalid_argument("secret_key must be exactly 32 bytes"));
    }
    net::SecretKey key;
    std::copy(config.secret_key->begin(), config.secret_key->end(), key.begin());
    builder.options.secret_key = key;
  }
  builder.options.ip_transport = !config.clear_ip_transports;
  builder.options.local_discovery = config.enable_local_discovery;
  if (!config.clear_relay_transports) builder.options.relay_urls = relay_map(builder.relay_mode);

  if (config.bind_addr) {
    auto addr = net::SocketAddr::parse(*config.bind_addr);
    if (!addr) {
      return fail(Error::invalid_argument("invalid bind_addr '" + *config.bind_addr +
                                          "': " + addr.error().display()));
    }
    builder.options.bind_addr = *addr;
  }
  if (config.portmapper_config && *config.portmapper_config != "enabled") {
    if (*config.portmapper_config != "disabled") {
      return fail(Error::invalid_argument("unsupported portmapper_config value: " +
                                          *config.portmapper_config));
    }
    builder.options.port_mapping = false;
  }
  if (config.proxy_url) {
    if (auto url = parse_url(*config.proxy_url); !url) {
      return fail(Error::invalid_argument("invalid proxy_url '" + *config.proxy_url +
                                          "': " + url.error().display()));
    }
    builder.options.relay_proxy.url = config.proxy_url;
  } else {
    builder.options.relay_proxy.from_env = config.proxy_from_env;
  }
  return builder;
}

}  // namespace vorel::endpoint
