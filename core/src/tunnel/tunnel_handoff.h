// Where the reactor hands over a stream whose first frame carried FLAG_TUNNEL.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/src/lib/connection.h"
#include "core/src/lib/stream.h"

namespace vorel {

// Starts, detached, the task for a tunnel-open frame: `open_payload` is the frame's whole
// payload (the subtype byte first). Unknown subtypes are logged at debug level and the stream
// is dropped.
void spawn_tunnel_stream(std::vector<uint8_t> open_payload, core::CoreSendStream send,
                         core::CoreRecvStream recv, std::string peer_id, CoreConnection connection);

}  // namespace vorel
