// Statistics of a connection's path, as plain values.
#pragma once

#include <cstdint>

namespace vorel::net {

// Statistics of the connection's path (it has exactly one: direct UDP).
struct PathStats {
  uint64_t rtt_ns = 0;  // smoothed round-trip time; 0 before the first sample
  uint64_t congestion_window = 0;
  uint64_t lost_packets = 0;  // packets carrying stream data declared lost
  uint64_t congestion_events = 0;
  uint64_t current_mtu = 0;  // largest UDP payload the path carries now
  uint64_t udp_tx_bytes = 0;
  uint64_t udp_rx_bytes = 0;
};

}  // namespace vorel::net
