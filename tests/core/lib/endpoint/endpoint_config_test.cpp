// Endpoint configuration: failure-mode parsing, relay modes, and each transport knob's checks.
#include "core/src/lib/endpoint/endpoint_config.h"

#include <gtest/gtest.h>

#include <functional>

namespace vorel {
namespace {

TEST(HookFailureMode, AcceptsEveryFormOfBothModes) {
  const std::pair<const char*, endpoint::HookFailureMode> cases[] = {
      {"open", endpoint::HookFailureMode::FailOpen},
      {"fail_open", endpoint::HookFailureMode::FailOpen},
      {"FAIL-OPEN", endpoint::HookFailureMode::FailOpen},
      {" \tFail-Closed \n", endpoint::HookFailureMode::FailClosed},
      {"closed", endpoint::HookFailureMode::FailClosed},
      {"fail_closed", endpoint::HookFailureMode::FailClosed},
  };
  for (auto [text, mode] : cases) {
    auto parsed = endpoint::HookFailureMode::from_config_str(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, mode) << text;
  }
  // Only the ends are trimmed: a space inside does not stand in for the separator, and the
  // separator cannot be left out. Empty text does not select a default.
  for (const char* bad : {"", "maybe", "fail open", "failopen"}) {
    EXPECT_FALSE(endpoint::HookFailureMode::from_config_str(bad)) << bad;
  }
}

TEST(ToCoreConfig, RefusesABadFailureModeQuotingItEscaped) {
  endpoint::EndpointConfig config;
  // The value holds a quote, a backslash and a line break. The message must show them as two
  // characters apiece, so it stays on one line and the end of the quoted value is clear.
  config.hook_failure_mode = "a\"b\\c\n";
  auto core = to_core_config(config);
  ASSERT_FALSE(core);
  EXPECT_EQ(core.error().display(),
            "hook_failure_mode must be 'fail_open' or 'fail_closed', got \"a\\\"b\\\\c\\n\"");
}

TEST(RelayMode, MapsEachModeExactly) {
  // One config serves the whole test, so a mode or URL list set in one step is still in force in
  // the next.
  endpoint::CoreEndpointConfig config;
  const std::pair<std::optional<std::string>, endpoint::RelayMode::Kind> good[] = {
      {std::nullopt, endpoint::RelayMode::kDefault},
      {"default", endpoint::RelayMode::kDefault},
      {"staging", endpoint::RelayMode::kStaging},
      {"disabled", endpoint::RelayMode::kDisabled}};
  for (const auto& [mode, kind] : good) {
    config.relay_mode = mode;
    auto parsed = relay_mode_from_config(config);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->kind, kind);
  }
  // Unlike the failure mode, the relay mode is matched with its case.
  config.relay_mode = "Default";
  EXPECT_EQ(relay_mode_from_config(config).error().display(), "unsupported relay_mode: Default");
  // relay_urls is still empty here, which is why custom fails; the later steps keep the mode and
  // change only the list.
  config.relay_mode = "custom";
  EXPECT_EQ(relay_mode_from_config(config).error().display(),
            "custom relay_mode requires at least one relay_url");
  config.relay_urls = {"https://relay.example:443"};
  EXPECT_EQ(relay_mode_from_config(config)->urls, config.relay_urls);
  config.relay_urls = {"relay.example"};
  EXPECT_EQ(relay_mode_from_config(config).error().display(), "invalid relay_urls: missing scheme");
}

// QUIC's variable-length integers carry 62 bits, so 2^62 - 1 is the largest stream count or window
// they can state. The 1 is widened before the shift because 62 places do not fit a 32-bit int.
constexpr uint64_t k2to62 = uint64_t(1) << 62;

// set changes one knob of an otherwise default config, so the outcome of a row can be put down to
// that knob.
struct KnobCase {
  const char* name;
  std::function<void(endpoint::CoreEndpointConfig&)> set;
  const char* error;  // nullptr: accepted
};

TEST(BuildEndpointConfig, ChecksEveryKnob) {
  // Limits are tried on both sides where the edge matters: 2^62 is refused and 2^62 - 1 accepted,
  // 1199 refused and 1200 accepted. The largest 64-bit value is refused as an idle timeout but
  // accepted as a keep-alive interval; zero is refused for both, yet is a valid datagram buffer
  // size. An empty key counts as a key of length 0 and is refused, while rows that leave the key
  // unset can pass.
  const KnobCase cases[] = {
      {"bidi at 2^62", [](auto& c) { c.transport_max_concurrent_bidi_streams = k2to62; },
       "transport_max_concurrent_bidi_streams must be less than 2^62"},
      {"bidi below 2^62", [](auto& c) { c.transport_max_concurrent_bidi_streams = k2to62 - 1; },
       nullptr},
      {"uni", [](auto& c) { c.transport_max_concurrent_uni_streams = k2to62; },
       "transport_max_concurrent_uni_streams must be less than 2^62"},
      {"stream window", [](auto& c) { c.transport_stream_receive_window = k2to62; },
       "transport_stream_receive_window must be less than 2^62"},
      {"window", [](auto& c) { c.transport_receive_window = k2to62; },
       "transport_receive_window must be less than 2^62"},
      {"idle 0", [](auto& c) { c.transport_max_idle_timeout_ms = 0; },
       "transport_max_idle_timeout_ms must be greater than zero"},
      {"idle huge", [](auto& c) { c.transport_max_idle_timeout_ms = ~uint64_t(0); },
       "transport_max_idle_timeout_ms is too large for a QUIC idle timeout"},
      {"keep-alive 0", [](auto& c) { c.transport_keep_alive_interval_ms = 0; },
       "transport_keep_alive_interval_ms must be greater than zero"},
      {"keep-alive huge", [](auto& c) { c.transport_keep_alive_interval_ms = ~uint64_t(0); },
       nullptr},
      {"mtu 1199", [](auto& c) { c.transport_initial_mtu = 1199; },
       "transport_initial_mtu must be at least 1200"},
      {"mtu 1200", [](auto& c) { c.transport_initial_mtu = 1200; }, nullptr},
      {"datagram buffer 0", [](auto& c) { c.transport_datagram_receive_buffer_size = 0; }, nullptr},
      {"key 31", [](auto& c) { c.secret_key = std::vector<uint8_t>(31); },
       "secret_key must be exactly 32 bytes"},
      {"key empty", [](auto& c) { c.secret_key = std::vector<uint8_t>(); },
       "secret_key must be exactly 32 bytes"},
      {"bind", [](auto& c) { c.bind_addr = "nowhere"; }, nullptr /* checked below */},
      {"portmapper", [](auto& c) { c.portmapper_config = "Enabled"; },
       "unsupported portmapper_config value: Enabled"},
      {"proxy", [](auto& c) { c.proxy_url = "proxy:8080"; },
       "invalid proxy_url 'proxy:8080': missing scheme"},
  };
  for (const KnobCase& test : cases) {
    endpoint::CoreEndpointConfig config;
    test.set(config);
    auto built = build_endpoint_config(config);
    // This row must be caught before test.error is looked at: its nullptr would lead to the branch
    // that expects success. Only the start of its message is compared, so the reason after it may
    // vary. std::string makes the comparison one of text, not of pointers.
    if (std::string(test.name) == "bind") {
      ASSERT_FALSE(built);
      EXPECT_TRUE(built.error().display().starts_with("invalid bind_addr 'nowhere': "));
    } else if (test.error) {
      ASSERT_FALSE(built) << test.name;
      EXPECT_EQ(built.error().display(), test.error) << test.name;
    } else {
      // The streamed error() is evaluated only when the expectation fails, so it is not called on
      // a result that holds a value.
      EXPECT_TRUE(built) << test.name << ": " << built.error().display();
    }
  }
}

TEST(BuildEndpointConfig, AppliesKnobsOntoTheTransportDefaults) {
  endpoint::CoreEndpointConfig config;
  config.alpns = {{'a'}};
  config.transport_max_idle_timeout_ms = 1500;
  config.transport_datagram_receive_buffer_size = 0;
  config.transport_initial_mtu = 1400;
  config.portmapper_config = "disabled";
  auto built = build_endpoint_config(config);
  ASSERT_TRUE(built);
  const net::TransportConfig defaults;
  const net::TransportConfig& t = built->options.transport;
  EXPECT_EQ(t.max_idle_timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(t.datagram_receive_buffer_size, 0u);
  EXPECT_EQ(t.initial_mtu, 1400);
  EXPECT_EQ(t.receive_window, defaults.receive_window);
  EXPECT_FALSE(built->options.port_mapping);
  EXPECT_EQ(built->options.alpns, config.alpns);
}

}  // namespace
}  // namespace vorel
