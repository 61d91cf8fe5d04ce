// The accepting side of a tunnel: redeem the ticket of a tunnel-open frame and splice the
// stream to the first TCP target that accepts a connection.
//
// Nothing is ever written back to the opener before the splice: a wrong ticket length, an
// unknown or expired ticket and unreachable targets all end with the stream's halves released
// and one debug log line.
#pragma once

#include <cstdint>
#include <vector>

#include "core/src/lib/connection/connection.h"
#include "core/src/lib/stream/stream.h"
#include "platform/runtime/task.h"

namespace vorel::tunnel {

// Runs redemption and splicing to the end. `ticket_bytes` is the open payload after the subtype
// byte; `connection` is the connection the stream arrived on (its registry holds the ticket).
// The task ends when both directions of the splice have ended.
runtime::Task<void> run_tunnel_redemption(std::vector<uint8_t> ticket_bytes,
                                          connection::RpcConnection connection,
                                          stream::CoreSendStream send, stream::CoreRecvStream recv);

}  // namespace vorel::tunnel
