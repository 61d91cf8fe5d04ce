// The net report loop of an endpoint with relays: a round of probes (see NetReportRound) soon
// after the relays are reached, then one a minute, for as long as the endpoint is open. A
// mapping the same for every relay joins the candidates relayed connections offer their peers
// (not the published record: see EndpointDriver::path_candidates), and when it changed they
// tell their peers at once. A change of our interfaces' addresses brings the next round forward
// and is told to the record and the peers at once.
#pragma once

#include <memory>

#include "platform/net/detail/driver_state.h"
#include "platform/runtime/task.h"

namespace vorel::net::detail {

runtime::Task<void> report_loop(std::weak_ptr<EndpointDriver> weak,
                                std::shared_ptr<RelayTransport> relays, bool v6);

}  // namespace vorel::net::detail
