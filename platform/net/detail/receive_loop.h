// The loop that reads one of the endpoint's UDP sockets, in batches, and routes what arrives
// (EndpointDriver::route), until the socket is closed. Runs on the endpoint's strand.
// Net-private.
#pragma once

#include <memory>

#include "platform/net/detail/driver_state.h"
#include "platform/runtime/task.h"

namespace vorel::net::detail {

// Reads the endpoint's own socket; its end is recorded in `recv_loop_done`.
runtime::Task<void> receive_loop(std::shared_ptr<EndpointDriver> ep);
// Reads a connection's spare socket until it is closed.
runtime::Task<void> receive_loop(std::shared_ptr<EndpointDriver> ep,
                                 std::shared_ptr<SpareSocket> spare);

}  // namespace vorel::net::detail
