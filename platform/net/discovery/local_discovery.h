// Local discovery: finding endpoints on the same link by id, without a relay, over multicast
// DNS (see mdns_message.h). The responder joins the mDNS group on every IPv4 interface that
// takes multicast and answers queries for our own name, at most kMostAnswersPerSecond times a
// second; a lookup asks on every such interface and takes the first answer.
//
// Thread safety: any thread. The responder's loop runs on a strand of its own.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/base/error.h"
#include "platform/net/identity.h"
#include "platform/net/socket_addr.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace vorel::net::discovery {

struct LocalDiscoveryState;

class LocalDiscovery {
 public:
  static constexpr size_t kMostAnswersPerSecond = 20;

  // Starts answering for `id` with what `addresses` gives at the time of each query.
  // Errors: kIo (the socket cannot be bound, or no interface joins the group).
  [[nodiscard]] static Result<std::shared_ptr<LocalDiscovery>> start(
      EndpointId id, std::function<std::vector<SocketAddr>()> addresses);
  ~LocalDiscovery();

  // The addresses the link gives for `peer`: the first answer, or none after `wait`.
  // Cancellation: total.
  runtime::Task<std::vector<SocketAddr>> lookup(EndpointId peer, runtime::Duration wait);
  // Stops answering. Idempotent.
  void stop();

 private:
  explicit LocalDiscovery(std::shared_ptr<LocalDiscoveryState> state) : state_(std::move(state)) {}
  std::shared_ptr<LocalDiscoveryState> state_;
};

}  // namespace vorel::net::discovery
