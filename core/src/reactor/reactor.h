// Starting a reactor: the event channel Python drains, and the ways connections reach it.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "core/src/lib/connection/connection.h"
#include "core/src/lib/node/node.h"
#include "core/src/reactor/frame_cap_policy.h"
#include "core/src/reactor/reactor_event.h"

namespace vorel::reactor {

// A connection on a framework ALPN other than the RPC one, with that ALPN.
using NonRpcConnection =
    std::pair<std::vector<uint8_t>, std::shared_ptr<connection::RpcConnection>>;
using NonRpcReceiver = runtime::Receiver<NonRpcConnection>;

// Hands connections accepted by Python to the reactor. Copies share the event channel.
struct ReactorFeeder {
  EventSender events;
  std::shared_ptr<const FrameCapPolicy> policy;  // none for reactors made from Python
};

struct FedReactor {
  EventReceiver events;
  NonRpcReceiver non_rpc;  // closed from the start: nothing feeds it
  ReactorFeeder feeder;
};

// Creates the channels of a reactor fed by hand. REQUIRES: channel_capacity > 0.
FedReactor create_reactor(size_t channel_capacity);

// Serves `connection` with a new connection loop; returns at once.
void feed(const ReactorFeeder& feeder, connection::RpcConnection connection);

struct StartedReactor {
  EventReceiver events;
  NonRpcReceiver non_rpc;
};

// Starts a reactor on `node`'s framework-ALPN accept queue. REQUIRES: channel_capacity > 0.
StartedReactor start_reactor_on(node::CoreNode node, size_t channel_capacity);
StartedReactor start_reactor_on_with_limits(node::CoreNode node, size_t channel_capacity,
                                            std::shared_ptr<const FrameCapPolicy> policy);

}  // namespace vorel::reactor
