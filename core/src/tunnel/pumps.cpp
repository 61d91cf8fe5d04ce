/*
 * Copies bytes between a TCP socket and a pair of stream halves, with one independent loop per
 * direction. Each loop waits for its write to complete before reading again, so a slow receiver
 * holds back the sender and at most one chunk is held.
 */
#include "core/src/tunnel/detail/pumps.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <vector>

namespace vorel::tunnel {
namespace {

// Delivers errors as values instead of exceptions, so both loops reach their closing step after a
// socket error.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

void shutdown_sending(asio::ip::tcp::socket& socket) {
  asio::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace

runtime::Task<void> pump_reader_to_send(asio::ip::tcp::socket& socket,
                                        stream::CoreSendStream send) {
  std::vector<uint8_t> buffer(kPumpBufferSize);
  for (;;) {
    auto [error, n] = co_await socket.async_read_some(asio::buffer(buffer), kNoThrow);
    if (error || n == 0) break;
    std::span<const uint8_t> chunk(buffer.data(), n);
    if (auto written = co_await send.write_all(chunk); !written) break;
    // Growing is possible only now that the write is done, since `chunk` points into the buffer.
    if (n == buffer.size() && buffer.size() < kBulkPumpBufferSize) buffer.resize(2 * buffer.size());
  }
  (void)co_await send.finish();
}

runtime::Task<Status> pump_recv_to_writer(stream::CoreRecvStream recv,
                                          asio::ip::tcp::socket& socket) {
  size_t step = kPumpBufferSize;
  for (;;) {
    auto chunk = co_await recv.read(step);
    if (!chunk) {
      shutdown_sending(socket);
      co_return fail(chunk.error());
    }
    // An empty optional marks the end of the stream, whereas an empty chunk is merely skipped.
    if (!*chunk) break;
    if ((*chunk)->empty()) continue;
    auto [error, n] = co_await asio::async_write(socket, asio::buffer(**chunk), kNoThrow);
    if (error || n == 0) break;
    // Four full reads take the step from 16384 to 262144, where it stays.
    if ((*chunk)->size() == step && step < kBulkPumpBufferSize) step *= 2;
  }
  shutdown_sending(socket);
  co_return Status{};
}

}  // namespace vorel::tunnel
