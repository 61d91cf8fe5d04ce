// What a content service's client needs of the node that serves it: whether the node is still
// open, its address (for tickets) and its endpoint (for dialling by id). The node implements it,
// so the services hold this and never name the node, which sits above them.
// Thread safety: any thread.
#pragma once

#include "core/src/lib/endpoint/node_addr.h"
#include "core/src/lib/router/net_client.h"

namespace vorel::router {

class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  // True once the node has begun to close; services then refuse new work.
  virtual bool is_closed() const = 0;
  virtual endpoint::CoreNodeAddr node_addr() const = 0;
  // The node's endpoint, shared.
  virtual const CoreEndpoint& net_client() const = 0;
};

}  // namespace vorel::router
