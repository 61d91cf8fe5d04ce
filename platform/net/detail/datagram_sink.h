// Where a connection core puts the datagrams it sends. The driver's sink is the endpoint's
// transmit batch; a test's is a simulated link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vorel::net::detail {

class DatagramSink {
 public:
  virtual ~DatagramSink() = default;
  // Room for the next datagram, at least as large as the largest one the connection sends.
  virtual std::span<uint8_t> buffer() = 0;
  // Sends the first `length` bytes written into the last `buffer()`.
  virtual void commit(size_t length) = 0;
};

}  // namespace vorel::net::detail
