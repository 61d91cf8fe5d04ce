#include "platform/net/detail/udp_socket.h"

#include <netinet/udp.h>
#include <sys/socket.h>

#include <asio/ip/v6_only.hpp>
#include <cstring>

namespace vorel::net::detail {
namespace {

constexpr int kSocketBuffer = 4 * 1024 * 1024;

}  // namespace

bool open_udp_socket(asio::ip::udp::socket& socket, const SocketAddr& where, bool v6_only,
                     bool coalesce, std::error_code* error) {
  std::error_code ec;
  socket.open(where.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
  if (!ec && where.is_v6()) socket.set_option(asio::ip::v6_only(v6_only), ec);
  if (!ec) {
    asio::ip::udp::endpoint endpoint;
    std::memcpy(endpoint.data(), where.raw(), where.length);
    socket.bind(endpoint, ec);
  }
  if (!ec) socket.non_blocking(true, ec);
  if (ec) {
    std::error_code ignored;
    socket.close(ignored);
    if (error) *error = ec;
    return false;
  }
  const int fd = socket.native_handle();
  // Bigger kernel buffers absorb bursts; the kernel caps them at its own maximum.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  // Coalesced receives: one trip through the network stack per run of datagrams. Without kernel
  // support every datagram arrives as a message of its own, which the receive loop handles too.
  if (coalesce) {
    int gro = 1;
    setsockopt(fd, SOL_UDP, UDP_GRO, &gro, sizeof gro);
  }
  return true;
}

}  // namespace vorel::net::detail
