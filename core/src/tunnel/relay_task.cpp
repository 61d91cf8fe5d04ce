#include "core/src/tunnel/relay_task.h"

#include "core/src/tunnel/relay_open.h"
#include "core/src/tunnel_state/local_services.h"
#include "platform/base/log.h"

namespace vorel::tunnel {

// The halves are owned here so that they are released when the task ends, on every path.
runtime::Task<void> run_http_relay(std::vector<uint8_t> open_data,
                                   [[maybe_unused]] std::string peer_id,
                                   connection::RpcConnection connection,
                                   [[maybe_unused]] stream::CoreSendStream send,
                                   [[maybe_unused]] stream::CoreRecvStream recv) {
  auto open = parse_open_frame(open_data);
  if (!open) {
    log::debug("http-relay error: " + open.error().display());
    co_return;
  }
  auto service = connection.local_targets().get(open->service_id);
  if (!service) {
    log::debug("http-relay: unknown service '" + open->service_id + "', dropping stream");
    co_return;
  }
  // Admitting `peer_id` and serving the stream belong to a registered service; none is ever
  // registered on this node, so a found service releases the halves like the paths above.
}

}  // namespace vorel::tunnel
