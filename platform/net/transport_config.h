// Settings of a QUIC endpoint and of the connections it makes. Plain values; the defaults are
// the transport's own, used for every knob the caller leaves alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vorel::net {

struct TransportConfig {
  uint64_t max_concurrent_bidi_streams = 100;  // incoming streams the peer may have open
  uint64_t max_concurrent_uni_streams = 100;
  uint64_t stream_receive_window = 2 * 1024 * 1024;  // per stream, bytes
  uint64_t receive_window = 16 * 1024 * 1024;        // per connection, bytes
  // Bytes a send stream buffers before `write` waits (they stay until the peer acknowledges).
  uint64_t send_window = 4 * 1024 * 1024;
  std::chrono::milliseconds max_idle_timeout{30000};
  std::optional<std::chrono::milliseconds> keep_alive_interval;
  // UDP payload size of the first packets. At 1200 path MTU discovery then probes up to 1452;
  // a larger value is used from the first packet on, with no discovery beyond it.
  uint16_t initial_mtu = 1200;
  // Bytes of incoming datagrams kept unread (oldest dropped first); 0 disables datagrams.
  size_t datagram_receive_buffer_size = 1024 * 1024;
  size_t datagram_send_buffer_size = 1024 * 1024;
  bool send_fairness = true;             // round-robin among streams of one priority
  bool enable_segmentation_offload = true;
};

}  // namespace vorel::net
