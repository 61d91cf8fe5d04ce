/*
 * Waits until a UDP socket is readable, drains it in batches with recvmmsg, splits coalesced
 * messages back into datagrams and passes them to the endpoint's route. Both overloads run the
 * same coroutine, which reads the spare socket if given one and the endpoint's own otherwise. The
 * system call runs without the endpoint mutex, which is then held while the batch is routed and
 * the touched connections do their after-receive work. A failed wait, as when the socket is
 * closed, ends the loop.
 */
#include "platform/net/detail/receive_loop.h"

#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

namespace vorel::net::detail {
namespace {

constexpr size_t kRecvBatch = 32;
// With UDP GRO the kernel hands over a run of same-size datagrams as one message of up to 64 KiB;
// larger messages are truncated and dropped. Pages of the buffers are only touched once used.
constexpr size_t kRecvBufferSize = 65536;
constexpr size_t kControlSize = CMSG_SPACE(sizeof(int));

// The segment size of a coalesced message, or 0 when the message is a single datagram.
size_t gro_segment_size(const msghdr& header) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&header), c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      return size > 0 ? size_t(size) : 0;
    }
  }
  return 0;
}

// Reads the endpoint's socket, or `spare` when there is one.
runtime::Task<void> read_socket(std::shared_ptr<EndpointDriver> ep,
                                std::shared_ptr<SpareSocket> spare) {
  asio::ip::udp::socket& socket = spare ? spare->socket : ep->socket;
  const int fd = spare ? spare->fd : ep->fd;
  std::unique_ptr<uint8_t[]> buffers(new uint8_t[kRecvBatch * kRecvBufferSize]);
  std::unique_ptr<uint8_t[]> controls(new uint8_t[kRecvBatch * kControlSize]);
  std::array<sockaddr_storage, kRecvBatch> sources;
  std::array<iovec, kRecvBatch> vecs;
  std::array<mmsghdr, kRecvBatch> messages;
  std::vector<std::shared_ptr<ConnectionDriver>> touched;
  for (;;) {
    auto [ec] = co_await socket.async_wait(asio::ip::udp::socket::wait_read,
                                           asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) break;
    // At most 16 rounds of 32 messages, 512 in all, before the coroutine waits again, so a busy
    // socket cannot hold the strand without end.
    for (int round = 0; round < 16; ++round) {
      for (size_t i = 0; i < kRecvBatch; ++i) {
        vecs[i] = {buffers.get() + i * kRecvBufferSize, kRecvBufferSize};
        // Rebuilt each round: the kernel overwrites the name length, control length and flags with
        // what it received.
        messages[i] = {};
        auto& header = messages[i].msg_hdr;
        header.msg_name = &sources[i];
        header.msg_namelen = sizeof(sockaddr_storage);
        header.msg_iov = &vecs[i];
        header.msg_iovlen = 1;
        header.msg_control = controls.get() + i * kControlSize;
        header.msg_controllen = kControlSize;
      }
      int n = recvmmsg(fd, messages.data(), kRecvBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) break;
      std::lock_guard lock(ep->mu);
      // Leaves only the rounds; a wait fails once the socket's close has run, and that ends the
      // outer loop.
      if (ep->socket_closed || (spare && spare->closed)) break;
      if (!ep->ip_transport) {  // relay-only: direct paths are never used
        ep->counters.recv_dropped += size_t(n);
        continue;
      }
      for (size_t i = 0; i < size_t(n); ++i) {
        const auto& header = messages[i].msg_hdr;
        size_t length = messages[i].msg_len;
        if ((header.msg_flags & MSG_TRUNC) || length == 0) {
          ++ep->counters.recv_dropped;
          continue;
        }
        SocketAddr from;
        std::memcpy(&from.storage, &sources[i], header.msg_namelen);
        from.length = header.msg_namelen;
        if (ep->dual_stack) from = from.unmapped();
        const uint8_t* data = buffers.get() + i * kRecvBufferSize;
        size_t segment = gro_segment_size(header);
        if (segment == 0) segment = length;
        // A 3000-byte message with segment 1200 yields datagrams of 1200, 1200 and 600 bytes;
        // without a segment size the whole message is one step.
        for (size_t offset = 0; offset < length; offset += segment) {
          ep->route(data + offset, std::min(segment, length - offset), from, touched, false,
                    spare.get());
        }
      }
      // Runs after the whole batch, not per datagram; clearing the list then keeps no connection
      // alive across the wait.
      for (auto& conn : touched) conn->after_receive();
      touched.clear();
      // A short batch means the queue ran empty, so another call is skipped.
      if (size_t(n) < kRecvBatch) break;
    }
  }
  // Only the endpoint's own loop reports its end to closed_waiters.
  if (spare) co_return;
  std::lock_guard lock(ep->mu);
  ep->recv_loop_done = true;
  ep->closed_waiters.wake_all();
}

}  // namespace

runtime::Task<void> receive_loop(std::shared_ptr<EndpointDriver> ep) {
  return read_socket(std::move(ep), nullptr);
}

runtime::Task<void> receive_loop(std::shared_ptr<EndpointDriver> ep,
                                 std::shared_ptr<SpareSocket> spare) {
  return read_socket(std::move(ep), std::move(spare));
}

}  // namespace vorel::net::detail
