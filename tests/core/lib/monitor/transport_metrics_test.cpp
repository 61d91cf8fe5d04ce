/*
 * Renders a set of transport metrics as Prometheus text and checks chosen lines by their position.
 */
#include "core/src/lib/monitor/transport_metrics.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace vorel {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the newline and yields no extra empty line after the last one, so the count
  // below is exact.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(TransportMetrics, PrometheusTextHasThreeLinesPerCounterInOrder) {
  monitor::TransportMetrics metrics;
  metrics.send_ipv4 = 1234;
  metrics.num_conns_direct = 2;
  // The largest 64-bit value must be printed digit for digit; a detour through a signed or
  // floating type would change it.
  metrics.net_reports_full = 18446744073709551615ull;
  const std::string text = monitor::to_prometheus(metrics);
  ASSERT_EQ(text.back(), '\n');
  auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 48u);
  EXPECT_EQ(lines[0], "# HELP mesh_send_ipv4 Bytes sent via IPv4");
  EXPECT_EQ(lines[1], "# TYPE mesh_send_ipv4 counter");
  EXPECT_EQ(lines[2], "mesh_send_ipv4 1234");
  EXPECT_EQ(lines[22], "# TYPE mesh_conns_direct gauge");
  EXPECT_EQ(lines[23], "mesh_conns_direct 2");
  EXPECT_EQ(lines[45], "# HELP mesh_net_reports_full Full net reports completed");
  EXPECT_EQ(lines[47], "mesh_net_reports_full 18446744073709551615");
}

}  // namespace
}  // namespace vorel
