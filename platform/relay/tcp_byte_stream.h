// A connected TCP socket as a ByteStream, for relay connections (under TLS or not).
// Runs on the socket's executor, which should be a strand or a single-threaded context.
#pragma once

#include <asio/ip/tcp.hpp>
#include <memory>

#include "platform/relay/tls_stream.h"

namespace vorel::relay {

// Turns Nagle's algorithm off: frames are written whole, and a ping should not wait.
std::unique_ptr<ByteStream> make_tcp_byte_stream(asio::ip::tcp::socket socket);

}  // namespace vorel::relay
