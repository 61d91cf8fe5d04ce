/*
 * Looks at the first byte of a tunnel-open payload and starts the matching task in the background,
 * passing it the remaining bytes and ownership of the stream halves. It returns without waiting
 * for the task, so the caller learns nothing of the outcome.
 */
#include "core/src/tunnel/tunnel_handoff.h"

#include "core/src/tunnel/redemption.h"
#include "core/src/tunnel/relay_task.h"
#include "platform/base/log.h"
#include "platform/runtime/spawn.h"

namespace vorel {

namespace {

constexpr uint8_t kSubtypeTicket = 0;
constexpr uint8_t kSubtypeHttpRelay = 1;

}  // namespace

void spawn_tunnel_stream(std::vector<uint8_t> open_payload, stream::CoreSendStream send,
                         stream::CoreRecvStream recv, std::string peer_id,
                         connection::RpcConnection connection) {
  if (open_payload.empty()) {
    log::debug("unknown FLAG_TUNNEL subtype None, dropping stream");
    return;
  }
  const uint8_t subtype = open_payload.front();
  // The task may outlive this call, so it gets its own copy of the bytes after the subtype.
  std::vector<uint8_t> rest(open_payload.begin() + 1, open_payload.end());
  switch (subtype) {
    case kSubtypeTicket:
      runtime::spawn(tunnel::run_tunnel_redemption(std::move(rest), std::move(connection),
                                                   std::move(send), std::move(recv)));
      return;
    case kSubtypeHttpRelay:
      runtime::spawn(tunnel::run_http_relay(std::move(rest), std::move(peer_id),
                                            std::move(connection), std::move(send),
                                            std::move(recv)));
      return;
    // The halves were taken by value and not moved on, so returning releases them.
    default:
      log::debug("unknown FLAG_TUNNEL subtype Some(" + std::to_string(subtype) +
                 "), dropping stream");
  }
}

}  // namespace vorel
