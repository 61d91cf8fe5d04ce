/*
 * Runs a small TCP server on the shared runtime: the constructor binds and starts an accept loop,
 * which hands each socket to its own handler task. The loop shares the acceptor and the connection
 * counter through shared pointers, so neither depends on the service object's address.
 */
#include "tests/support/tcp_service.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <vector>

#include "platform/runtime/runtime.h"

namespace vorel::testing {
namespace {

using asio::ip::tcp;
// Makes an awaited operation return its error code as the first tuple element instead of throwing.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

net::SocketAddr to_socket_addr(const tcp::endpoint& endpoint) {
  return *net::SocketAddr::parse(endpoint.address().to_string() + ":" +
                                 std::to_string(endpoint.port()));
}

runtime::Task<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, TcpHandler handler,
                                std::shared_ptr<std::atomic<int>> accepted) {
  for (;;) {
    auto [error, socket] = co_await acceptor->async_accept(kNoThrow);
    if (error) co_return;
    ++*accepted;
    // Spawned rather than awaited, so a slow handler does not hold up the next accept.
    runtime::spawn(handler(std::move(socket)));
  }
}

}  // namespace

TcpService::TcpService(TcpHandler handler) {
  auto strand = runtime::make_strand();
  auto acceptor = std::make_shared<tcp::acceptor>(
      strand, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Read back after binding, since port 0 was only a request for a free one.
  address_ = to_socket_addr(acceptor->local_endpoint());
  loop_ = runtime::AbortOnDrop(
      runtime::spawn_on(strand, accept_loop(acceptor, std::move(handler), accepted_)));
}

TcpService::~TcpService() = default;

runtime::Task<void> echo(tcp::socket socket) {
  std::vector<uint8_t> buffer(8192);
  for (;;) {
    auto [error, n] = co_await socket.async_read_some(asio::buffer(buffer), kNoThrow);
    if (error || n == 0) break;
    // Writes all `n` bytes before the next read; 10000 incoming bytes therefore take at least two
    // rounds of the 8192-byte buffer.
    auto [write_error, written] =
        co_await asio::async_write(socket, asio::buffer(buffer.data(), n), kNoThrow);
    if (write_error) break;
  }
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

net::SocketAddr refused_address() {
  asio::io_context context;
  tcp::acceptor probe(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return to_socket_addr(probe.local_endpoint());  // closed again when `probe` goes
}

}  // namespace vorel::testing
