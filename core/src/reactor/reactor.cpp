#include "core/src/reactor/reactor.h"

namespace vorel::reactor {

FedReactor create_reactor(size_t channel_capacity) {
  auto [event_sender, event_receiver] = runtime::channel<ReactorEvent>(channel_capacity);
  auto non_rpc = runtime::channel<NonRpcConnection>(channel_capacity);
  return FedReactor{std::move(event_receiver), std::move(non_rpc.second),
                    ReactorFeeder{std::move(event_sender), nullptr}};
}

}  // namespace vorel::reactor
