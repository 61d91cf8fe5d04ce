// The opening side of a tunnel: a fresh stream whose first frame presents a ticket.
#pragma once

#include "core/src/lib/connection/connection.h"
#include "core/src/tunnel_state/tunnel_target.h"
#include "platform/runtime/task.h"

namespace vorel::tunnel {

// Opens a bidirectional stream and writes one frame with FLAG_TUNNEL whose payload is subtype 0
// and the ticket; returns both halves, positioned after that frame. Nothing is read back: a
// refused ticket shows as the stream ending or failing on its first read or write.
// Errors: the open's or the write's. Cancellation: partial (the stream is abandoned).
runtime::Task<Result<connection::CoreStreamPair>> open_tunnel(connection::RpcConnection connection,
                                                              tunnel_state::TunnelTicket ticket);

}  // namespace vorel::tunnel
