// The two copy loops of a spliced tunnel, one per direction. Each direction ends on its own
// (half-close): when one side stops sending, the other keeps flowing until it ends too.
//
// Both loops use one TCP socket: Asio allows one read and one write in flight at a time, which
// is exactly one loop each. The caller keeps the socket alive until both have returned.
// Included only by the tunnel sources: it pulls in Asio's TCP socket.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstddef>

#include "core/src/lib/stream/stream.h"
#include "platform/base/error.h"
#include "platform/runtime/task.h"

namespace vorel::tunnel {

// Bytes moved per step in either direction: a quiet tunnel holds the smaller buffer; one whose
// reads fill it doubles it, up to the larger, as a bulk transfer costs per step, not per byte.
inline constexpr size_t kPumpBufferSize = 16384;
inline constexpr size_t kBulkPumpBufferSize = 256 * 1024;

// TCP to QUIC: copies what the service sends until it ends its output or fails, or the stream
// refuses a write; then finishes the stream (an error from finishing is ignored).
runtime::Task<void> pump_reader_to_send(asio::ip::tcp::socket& socket, stream::CoreSendStream send);

// QUIC to TCP: copies what the peer sends until the stream ends, then shuts down the socket's
// sending direction so that the service sees end of input. A stream read error is returned; a
// TCP write error or a write that accepts nothing ends the loop quietly. Either way the
// sending direction is shut down.
runtime::Task<Status> pump_recv_to_writer(stream::CoreRecvStream recv,
                                          asio::ip::tcp::socket& socket);

}  // namespace vorel::tunnel
