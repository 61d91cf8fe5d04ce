/*
 * Creates the channels a reactor reports on and spawns the loops that fill them. A fed reactor
 * gets one connection loop for each connection passed to it, while a started one gets an accept
 * loop that spawns those loops itself. Either way the caller keeps the receiving ends and the
 * loops own the senders they were given.
 */
#include "core/src/reactor/reactor.h"

#include "core/src/reactor/connection_loop.h"
#include "platform/runtime/spawn.h"

namespace vorel::reactor {

FedReactor create_reactor(size_t channel_capacity) {
  auto [event_sender, event_receiver] = runtime::channel<ReactorEvent>(channel_capacity);
  // Its sender, non_rpc.first, is destroyed on return, which is what leaves the returned receiver
  // closed.
  auto non_rpc = runtime::channel<NonRpcConnection>(channel_capacity);
  return FedReactor{std::move(event_receiver), std::move(non_rpc.second),
                    ReactorFeeder{std::move(event_sender), nullptr}};
}

void feed(const ReactorFeeder& feeder, connection::RpcConnection connection) {
  runtime::spawn(connection_loop(std::move(connection), feeder.events, feeder.policy));
}

StartedReactor start_reactor_on(node::CoreNode node, size_t channel_capacity) {
  return start_reactor_on_with_limits(std::move(node), channel_capacity, nullptr);
}

StartedReactor start_reactor_on_with_limits(node::CoreNode node, size_t channel_capacity,
                                            std::shared_ptr<const FrameCapPolicy> policy) {
  auto [event_sender, event_receiver] = runtime::channel<ReactorEvent>(channel_capacity);
  auto [non_rpc_sender, non_rpc_receiver] = runtime::channel<NonRpcConnection>(channel_capacity);
  runtime::spawn(accept_loop(std::move(node), std::move(event_sender), std::move(non_rpc_sender),
                             std::move(policy)));
  return StartedReactor{std::move(event_receiver), std::move(non_rpc_receiver)};
}

}  // namespace vorel::reactor
