// The transport counters of one endpoint, as one snapshot, and their Prometheus text form.
#pragma once

#include <cstdint>
#include <string>

namespace vorel::monitor {

struct TransportMetrics {
  uint64_t send_ipv4 = 0;         // bytes sent via IPv4
  uint64_t send_ipv6 = 0;         // bytes sent via IPv6
  uint64_t send_relay = 0;        // bytes sent via relay
  uint64_t recv_data_ipv4 = 0;    // bytes received via IPv4
  uint64_t recv_data_ipv6 = 0;    // bytes received via IPv6
  uint64_t recv_data_relay = 0;   // bytes received via relay
  uint64_t recv_datagrams = 0;    // datagrams received
  uint64_t num_conns_direct = 0;  // direct connections (gauge)
  uint64_t num_conns_opened = 0;
  uint64_t num_conns_closed = 0;
  uint64_t paths_direct = 0;  // direct paths active (gauge)
  uint64_t paths_relay = 0;   // relay paths active (gauge)
  uint64_t holepunch_attempts = 0;
  uint64_t relay_home_change = 0;
  uint64_t net_reports = 0;
  uint64_t net_reports_full = 0;
};

// Three lines per counter (HELP, TYPE, value), 48 in all, each ending in a line feed.
std::string to_prometheus(const TransportMetrics& metrics);

}  // namespace vorel::monitor
