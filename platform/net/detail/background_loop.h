// What the endpoint's background loops (net reports, port mapping) share.
#pragma once

#include <memory>

#include "platform/net/detail/driver_state.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace vorel::net::detail {

// Sleeps `duration`: true when it passed, false as soon as the endpoint is gone or closed.
runtime::Task<bool> sleep_while_open(std::weak_ptr<EndpointDriver> weak,
                                     runtime::Duration duration);

// Our advertised addresses changed: every relayed connection tells its peer and probes again.
// REQUIRES: ep.mu held. The caller republishes the record (outside the lock).
void addresses_changed(EndpointDriver& ep);

}  // namespace vorel::net::detail
