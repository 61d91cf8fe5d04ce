// The net area's two registration steps: its classes, then its module functions.
#include "bindings/python/net/internal.h"
#include "bindings/python/registration.h"

namespace vorel::py {

int register_net_classes(PyObject* module) {
  if (add_node_addr_class(module) < 0) return -1;          // NodeAddr
  if (add_endpoint_config_class(module) < 0) return -1;    // EndpointConfig
  if (add_connection_info_classes(module) < 0) return -1;  // ConnectionInfo, TransportSnapshot
  if (add_monitor_classes(module) < 0) return -1;          // RemoteInfo, TransportMetrics
  if (add_net_client_class(module) < 0) return -1;         // NetClient
  if (add_mesh_connection_class(module) < 0) return -1;    // MeshConnection
  return add_stream_classes(module);                       // MeshSendStream, MeshRecvStream
}

int register_net_functions(PyObject* module) {
  for (PyMethodDef* def : {&net_client_def, &create_endpoint_def, &create_endpoint_with_config_def,
                           &session_unary_call_def}) {
    if (add_function(module, def) < 0) return -1;
  }
  return 0;
}

}  // namespace vorel::py
