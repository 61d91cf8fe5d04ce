// What the other binding areas take from the net area: MeshConnection (the call and node areas
// hand connections to Python and take them back), NodeAddr and EndpointConfig (a node reports
// its address and is built from a config).
//
// GIL: held for every function here.
#pragma once

#include <Python.h>

#include "bindings/python/glue/convert.h"
#include "core/src/lib/connection/connection.h"
#include "core/src/lib/endpoint/endpoint_config.h"
#include "core/src/lib/endpoint/node_addr.h"

namespace vorel::py {

// A new MeshConnection sharing `connection`; nullptr with an error set on failure.
PyObject* new_mesh_connection(connection::RpcConnection connection);
// The connection held by a MeshConnection; nullptr with TypeError naming `argument` for any
// other object.
const connection::RpcConnection* mesh_connection_arg(PyObject* object, const char* argument);

// A new NodeAddr holding `addr`.
PyObject* new_node_addr(endpoint::CoreNodeAddr addr);

// The config held by an EndpointConfig; nullptr with TypeError naming `argument` for other
// objects.
const endpoint::EndpointConfig* endpoint_config_arg(PyObject* object, const char* argument);

// Declared-method parameters (convert.h) of these classes, by the checkers above.
inline bool from_py(PyObject* value, const char* name, Instance<connection::RpcConnection>& out) {
  out.value = mesh_connection_arg(value, name);
  return out.value != nullptr;
}
inline bool from_py(PyObject* value, const char* name, Instance<endpoint::EndpointConfig>& out) {
  out.value = endpoint_config_arg(value, name);
  return out.value != nullptr;
}

}  // namespace vorel::py
