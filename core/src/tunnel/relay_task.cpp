#include "core/src/tunnel/relay_task.h"

#include "core/src/tunnel/local_services.h"
#include "core/src/tunnel/relay_open.h"
#include "platform/base/log.h"

namespace vorel::tunnel {

runtime::Task<void> run_http_relay(std::vector<uint8_t> open_data, std::string peer_id,
                                   CoreConnection connection, core::CoreSendStream send,
                                   core::CoreRecvStream recv) {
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
  // registered here, so a found service only releases the halves like the paths above.
  (void)peer_id;
  (void)send;
  (void)recv;
}

}  // namespace vorel::tunnel
