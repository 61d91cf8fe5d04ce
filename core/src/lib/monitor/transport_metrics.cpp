/*
 * Renders a metrics snapshot as Prometheus text by walking a constant table. Each row pairs the
 * exported name, help text and type with a pointer to the struct field that supplies the value, so
 * the formatting loop names no field itself. A field of the struct shows up in the output only if
 * it has a row here.
 */
#include "core/src/lib/monitor/transport_metrics.h"

namespace vorel::monitor {
namespace {

struct MetricRow {
  const char* name;
  const char* help;
  const char* type;
  // A pointer to member: it picks a field, not an object, so the constant table serves whichever
  // snapshot is passed in.
  uint64_t TransportMetrics::*value;
};

// Row order is output order. A "counter" is a running total, while a "gauge" may also fall, as the
// number of active paths does.
constexpr MetricRow kRows[] = {
    {"mesh_send_ipv4", "Bytes sent via IPv4", "counter", &TransportMetrics::send_ipv4},
    {"mesh_send_ipv6", "Bytes sent via IPv6", "counter", &TransportMetrics::send_ipv6},
    {"mesh_send_relay", "Bytes sent via relay", "counter", &TransportMetrics::send_relay},
    {"mesh_recv_data_ipv4", "Bytes received via IPv4", "counter",
     &TransportMetrics::recv_data_ipv4},
    {"mesh_recv_data_ipv6", "Bytes received via IPv6", "counter",
     &TransportMetrics::recv_data_ipv6},
    {"mesh_recv_data_relay", "Bytes received via relay", "counter",
     &TransportMetrics::recv_data_relay},
    {"mesh_recv_datagrams", "Total datagrams received", "counter",
     &TransportMetrics::recv_datagrams},
    {"mesh_conns_direct", "Direct connections", "gauge", &TransportMetrics::num_conns_direct},
    {"mesh_conns_opened", "Total connections opened", "counter",
     &TransportMetrics::num_conns_opened},
    {"mesh_conns_closed", "Total connections closed", "counter",
     &TransportMetrics::num_conns_closed},
    {"mesh_paths_direct", "Direct paths active", "gauge", &TransportMetrics::paths_direct},
    {"mesh_paths_relay", "Relay paths active", "gauge", &TransportMetrics::paths_relay},
    {"mesh_holepunch_attempts", "Holepunch attempts", "counter",
     &TransportMetrics::holepunch_attempts},
    {"mesh_relay_home_change", "Relay home server changes", "counter",
     &TransportMetrics::relay_home_change},
    {"mesh_net_reports", "Net reports completed", "counter", &TransportMetrics::net_reports},
    {"mesh_net_reports_full", "Full net reports completed", "counter",
     &TransportMetrics::net_reports_full},
};

}  // namespace

std::string to_prometheus(const TransportMetrics& metrics) {
  std::string text;
  // Only a size hint that saves reallocations; longer text would still grow the string.
  text.reserve(2048);
  for (const MetricRow& row : kRows) {
    // A std::string, so that the `+` chains below concatenate; two plain character pointers could
    // not be added.
    const std::string name = row.name;
    text += "# HELP " + name + " " + row.help + "\n";
    text += "# TYPE " + name + " " + row.type + "\n";
    // With send_ipv4 at 1500, the first row ends in the line "mesh_send_ipv4 1500", after its HELP
    // and TYPE lines.
    text += name + " " + std::to_string(metrics.*row.value) + "\n";
  }
  return text;
}

}  // namespace vorel::monitor
