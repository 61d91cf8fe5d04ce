#include "core/src/tunnel/tunnel_handoff.h"

#include "platform/base/log.h"

namespace vorel {

void spawn_tunnel_stream(std::vector<uint8_t> open_payload, core::CoreSendStream,
                         core::CoreRecvStream, std::string, CoreConnection) {
  const std::string subtype =
      open_payload.empty() ? "None" : "Some(" + std::to_string(open_payload[0]) + ")";
  log::debug("unknown FLAG_TUNNEL subtype " + subtype + ", dropping stream");
}

}  // namespace vorel
