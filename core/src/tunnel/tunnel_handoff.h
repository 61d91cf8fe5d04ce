// Where the reactor's connection loop hands over a stream whose first frame carries
// FLAG_TUNNEL: the first payload byte picks the handler, which then runs detached on the shared
// runtime so that the loop goes on accepting streams at once.
//
// Thread safety: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/src/lib/connection/connection.h"
#include "core/src/lib/stream/stream.h"

namespace vorel {

// `open_payload` is the whole first-frame payload, subtype byte first: 0 redeems a tunnel
// ticket, 1 opens an HTTP relay; any other subtype, or an empty payload, is logged at debug
// level ("unknown FLAG_TUNNEL subtype Some(n), dropping stream" / "... None, ...") and the
// stream is dropped. `peer_id` is the remote endpoint id text.
void spawn_tunnel_stream(std::vector<uint8_t> open_payload, stream::CoreSendStream send,
                         stream::CoreRecvStream recv, std::string peer_id,
                         connection::RpcConnection connection);

}  // namespace vorel
