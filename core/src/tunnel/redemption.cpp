/*
 * Takes a ticket from a tunnel-open request, exchanges it for a list of TCP targets, connects to
 * the first one that answers and copies bytes both ways until both directions end. Each stage
 * feeds the next, and a failure in the first two is logged and ends the task. The stream halves
 * stay in the outer coroutine until the splice takes them over, so an early exit releases them
 * unused.
 */
#include "core/src/tunnel/redemption.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <optional>
#include <string>

#include "core/src/tunnel/detail/pumps.h"
#include "core/src/tunnel_state/tunnel_registry.h"
#include "platform/base/log.h"

namespace vorel::tunnel {
namespace {

using asio::ip::tcp;

// Step 1 and 2: a ticket of the right length that the registry still holds.
Result<std::vector<tunnel_state::TunnelTarget>> redeem_ticket(
    const std::vector<uint8_t>& ticket_bytes, tunnel_state::TunnelRegistry& registry) {
  // Checked before the copy below, because the ticket is a fixed-size array and the input length
  // comes from the peer.
  if (ticket_bytes.size() != tunnel_state::kTicketSize) {
    return fail(Error::protocol("tunnel handshake: expected 32-byte ticket, got " +
                                std::to_string(ticket_bytes.size())));
  }
  tunnel_state::TunnelTicket ticket;
  std::copy(ticket_bytes.begin(), ticket_bytes.end(), ticket.begin());
  auto targets = registry.redeem(ticket);
  if (!targets) return fail(Error::protocol("tunnel handshake: ticket unknown or expired"));
  return std::move(*targets);
}

tcp::endpoint to_endpoint(const net::SocketAddr& address) {
  tcp::endpoint endpoint;
  // Copies the raw socket address, family and port included, then tells the endpoint how much of
  // its storage is in use. The length must fit that storage.
  std::memcpy(endpoint.data(), address.raw(), address.length);
  endpoint.resize(address.length);
  return endpoint;
}

// Tries the targets in order; the operating system's connect time-out bounds each attempt.
runtime::Task<std::optional<tcp::socket>> connect_first(
    const std::vector<tunnel_state::TunnelTarget>& targets) {
  auto executor = co_await asio::this_coro::executor;
  for (const tunnel_state::TunnelTarget& target : targets) {
    // Each attempt gets a fresh socket; a failed one is closed when it goes out of scope.
    tcp::socket socket(executor);
    // The error arrives as a value, so a refused connection moves on to the next target instead of
    // ending the task with an exception.
    auto [error] = co_await socket.async_connect(to_endpoint(target.address),
                                                 asio::experimental::as_tuple(asio::use_awaitable));
    if (!error) co_return std::optional<tcp::socket>(std::move(socket));
    log::debug("tunnel splice: connect to " + target.address.to_string() +
               " failed: " + error.message());
  }
  co_return std::nullopt;
}

// Runs both directions until each has ended; their errors are discarded.
runtime::Task<void> splice(tcp::socket& socket, stream::CoreSendStream send,
                           stream::CoreRecvStream recv) {
  // Failing to turn off send coalescing affects only latency, so the splice goes on without it.
  asio::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto executor = co_await asio::this_coro::executor;
  auto to_quic = pump_reader_to_send(socket, std::move(send));
  auto to_tcp = pump_recv_to_writer(std::move(recv), socket);
  // Waiting for all, not for the first, is what preserves half-close: the end of one direction
  // does not cancel the other. It also keeps `socket` alive, as both loops hold it by reference.
  co_await asio::experimental::make_parallel_group(
      asio::co_spawn(executor, std::move(to_quic), asio::experimental::deferred),
      asio::co_spawn(executor, std::move(to_tcp), asio::experimental::deferred))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

}  // namespace

runtime::Task<void> run_tunnel_redemption(std::vector<uint8_t> ticket_bytes,
                                          connection::RpcConnection connection,
                                          stream::CoreSendStream send,
                                          stream::CoreRecvStream recv) {
  auto targets = redeem_ticket(ticket_bytes, connection.tunnels());
  if (!targets) {
    log::debug("tunnel redeem error: " + targets.error().display());
    co_return;
  }
  auto socket = co_await connect_first(*targets);
  if (!socket) {
    log::debug("tunnel splice: no reachable targets");
    co_return;
  }
  // The socket lives in this coroutine's frame, so the splice must be awaited here and not
  // spawned.
  co_await splice(*socket, std::move(send), std::move(recv));
}

}  // namespace vorel::tunnel
