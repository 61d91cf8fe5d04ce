// GossipClient: joining a topic's swarm over the node's gossip instance, and `gossip_client(node)`,
// which makes one. The arguments' types are checked at the call; what only the core can judge
// (the topic's length, the endpoint id texts) fails the awaitable with MeshError.
#include <string>
#include <utility>
#include <vector>

#include "bindings/python/glue/args.h"
#include "bindings/python/glue/bridge.h"
#include "bindings/python/glue/error.h"
#include "bindings/python/glue/method.h"
#include "bindings/python/gossip/internal.h"
#include "bindings/python/node/node.h"
#include "core/src/lib/node/service_clients.h"

namespace vorel::py {
namespace {

using gossip_service::CoreGossipClient;
using gossip_service::CoreGossipTopic;
using runtime::Task;

// The operation holds its own copy of the client, so the join goes on when Python drops the
// GossipClient while it waits.
Task<PyBuilder> run_subscribe(CoreGossipClient client, std::vector<uint8_t> topic,
                              std::vector<std::string> bootstrap) {
  Result<CoreGossipTopic> joined =
      co_await client.subscribe(std::move(topic), std::move(bootstrap));
  if (!joined) co_return mesh_error_result(std::move(joined.error()));
  // Dropped unbuilt (a cancelled future), the builder takes the subscription with it.
  co_return [topic = std::move(*joined)]() { return new_gossip_topic(topic); };
}

PyObject* subscribe(const CoreGossipClient& client, ByteArg topic_bytes,
                    std::vector<std::string> bootstrap_peers) {
  return to_awaitable(run_subscribe(client, topic_bytes.to_vector(), std::move(bootstrap_peers)));
}

PyMethodDef client_methods[] = {
    method<"subscribe(topic_bytes, bootstrap_peers)", subscribe>(
        "Subscribe to a gossip topic and wait for at least one peer connection.\n"
        "\n"
        "Args:\n"
        "    topic_bytes: 32-byte topic identifier\n"
        "    bootstrap_peers: list of endpoint ID strings to bootstrap from\n"
        "\n"
        "Returns:\n"
        "    GossipTopicHandle for broadcasting and receiving messages"),
    kEndOfMethods,
};

PyType_Slot client_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<CoreGossipClient>)},
    {Py_tp_methods, client_methods},
    {Py_tp_doc, const_cast<char*>("A node's gossip instance: joins topics' swarms.")},
    {0, nullptr},
};

PyType_Spec client_spec = {"vorel.GossipClient", sizeof(Box<CoreGossipClient>), 0,
                           kGossipObjectFlags, client_slots};
TypeCell client_type(&client_spec);

PyObject* gossip_client(Instance<node::CoreNode> node) {
  PyTypeObject* type = client_type.get();
  return type ? box(type, node::gossip_client(*node)) : nullptr;
}

}  // namespace

PyMethodDef gossip_client_def =
    function<"gossip_client(node)", gossip_client>("Extract a GossipClient from an MeshNode.");

int add_gossip_client_class(PyObject* module) { return client_type.add_to(module); }

}  // namespace vorel::py
