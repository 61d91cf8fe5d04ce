// The port mapping loop of an endpoint: a mapping of its UDP port on the gateway (see
// portmap/port_mapper.h), asked for at bind, renewed at half its lifetime, asked for again a
// while after a failure, and removed when the endpoint closes. The mapped address joins the
// advertised addresses; when it changes, the record is published again and relayed
// connections probe again.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/net/detail/driver_state.h"
#include "platform/runtime/task.h"

namespace vorel::net::detail {

runtime::Task<void> port_mapping_loop(std::weak_ptr<EndpointDriver> weak,
                                      std::shared_ptr<RelayTransport> relays, uint16_t port);

}  // namespace vorel::net::detail
