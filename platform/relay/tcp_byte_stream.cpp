/*
 * Wraps a connected asio socket so that its reads and writes are coroutines that return errors as
 * values. An end of stream or a local close becomes kClosed and other socket errors become kIo,
 * which is how TlsStream tells an ending from a failure.
 */
#include "platform/relay/tcp_byte_stream.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace vorel::relay {
namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

class TcpByteStream final : public ByteStream {
 public:
  explicit TcpByteStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
    // A socket that refuses the option still works, only with more delay, so the error is dropped.
    std::error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  }

  runtime::Task<Result<size_t>> read_some(std::span<uint8_t> buffer) override {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                     kTuple);
    if (ec == asio::error::eof) co_return fail(Error::closed("connection closed by the peer"));
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      co_return fail(Error::closed("connection closed"));
    }
    if (ec) co_return fail(Error::io("connection: " + ec.message()));
    co_return n;
  }

  runtime::Task<Status> write_all(std::span<const uint8_t> bytes) override {
    // async_write completes only when all bytes are sent or an error occurs, so `n` needs no
    // check.
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                              kTuple);
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      co_return fail(Error::closed("connection closed"));
    }
    if (ec) co_return fail(Error::io("connection: " + ec.message()));
    co_return Status{};
  }

  void close() override {
    // Shutdown fails on a socket that is already closed; ignoring that lets close() be repeated.
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  asio::ip::tcp::socket socket_;
};

}  // namespace

std::unique_ptr<ByteStream> make_tcp_byte_stream(asio::ip::tcp::socket socket) {
  return std::make_unique<TcpByteStream>(std::move(socket));
}

}  // namespace vorel::relay
