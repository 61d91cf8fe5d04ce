// The relay's counters as Prometheus text (exposition format 0.0.4), every name prefixed
// "vorel_relay_": the core's, and the driver's own (HTTP, TLS and the UDP probe port).
//
// Values; pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "relay/server_core.h"

namespace vorel::relay {

struct DriverCounters {
  uint64_t http_upgrades = 0;
  uint64_t http_probes = 0;
  uint64_t http_refused = 0;        // 400, 404 and 503 answers
  uint64_t http_timeouts = 0;       // no complete request head (or TLS handshake) in time
  uint64_t pending_refused = 0;     // connections closed at once: too many not upgraded yet
  uint64_t tls_handshake_failures = 0;
  uint64_t stun_requests = 0;       // Binding requests answered
  uint64_t stun_dropped = 0;        // datagrams that were not one, or over the answer rate
  uint64_t metrics_requests = 0;
};

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4";

std::string render_metrics(const ServerCounters& core, const DriverCounters& driver);

}  // namespace vorel::relay
