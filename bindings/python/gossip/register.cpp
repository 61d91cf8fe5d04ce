// The gossip area's registration step: GossipClient, GossipTopicHandle, then gossip_client.
#include "bindings/python/glue/py.h"
#include "bindings/python/gossip/internal.h"
#include "bindings/python/registration.h"

namespace vorel::py {

int register_gossip(PyObject* module) {
  if (add_gossip_client_class(module) < 0) return -1;
  if (add_gossip_topic_class(module) < 0) return -1;
  return add_function(module, &gossip_client_def);
}

}  // namespace vorel::py
