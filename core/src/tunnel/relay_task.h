// The accepting side of an HTTP relay request (tunnel-open subtype 1). This node registers no
// local services, so every request is parsed, logged at debug level with the reason it is
// dropped, and its stream released without a byte written back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/src/lib/connection/connection.h"
#include "core/src/lib/stream/stream.h"
#include "platform/runtime/task.h"

namespace vorel::tunnel {

// `open_data` is the open payload after the subtype byte; `peer_id` the remote endpoint id
// text; `connection` supplies the local service registry and admission state.
runtime::Task<void> run_http_relay(std::vector<uint8_t> open_data, std::string peer_id,
                                   connection::RpcConnection connection,
                                   stream::CoreSendStream send, stream::CoreRecvStream recv);

}  // namespace vorel::tunnel
