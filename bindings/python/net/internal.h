// Shared between the net binding files.
#pragma once

#include <Python.h>

#include "bindings/python/glue/bridge.h"
#include "bindings/python/glue/py.h"
#include "core/src/lib/endpoint/endpoint_config.h"
#include "core/src/lib/endpoint/node_addr.h"
#include "core/src/lib/exchange/frame_io.h"
#include "core/src/lib/monitor/monitor.h"
#include "core/src/lib/monitor/transport_metrics.h"
#include "platform/net/connection.h"

namespace vorel::py {

inline constexpr unsigned long kNetObjectFlags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;
inline constexpr unsigned long kNetValueFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;

// NodeAddr.
PyObject* new_node_addr(endpoint::CoreNodeAddr addr);
// The address held by a NodeAddr; nullptr with TypeError naming `argument` for other objects.
const endpoint::CoreNodeAddr* node_addr_arg(PyObject* object, const char* argument);
int add_node_addr_class(PyObject* module);

// EndpointConfig; nullptr with TypeError naming `argument` for other objects.
const endpoint::EndpointConfig* endpoint_config_arg(PyObject* object, const char* argument);
int add_endpoint_config_class(PyObject* module);

// ConnectionInfo and TransportSnapshot, read from the connection's state now.
PyObject* new_connection_info(const net::Connection& connection);
PyObject* new_transport_snapshot(const net::Connection& connection);
int add_connection_info_classes(PyObject* module);

// RemoteInfo and TransportMetrics.
PyObject* new_remote_info(monitor::CoreRemoteInfo info);
PyObject* new_transport_metrics(const monitor::TransportMetrics& metrics);
int add_monitor_classes(PyObject* module);

int add_net_client_class(PyObject* module);
int add_mesh_connection_class(PyObject* module);
int add_stream_classes(PyObject* module);

// (data_payload, data_flags, trailer_payload, trailer_flags).
PyBuilder unary_reply_result(exchange::UnaryReply reply);
// (MeshSendStream, MeshRecvStream).
PyBuilder stream_pair_result(connection::CoreStreamPair pair);

// MeshConnection.authorize_tunnel and open_tunnel (METH_FASTCALL | METH_KEYWORDS).
PyObject* authorize_tunnel_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames);
PyObject* open_tunnel_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);

}  // namespace vorel::py
