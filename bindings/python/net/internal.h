// Shared between the files of the net area: its type flags, the wrappers one file's class
// hands to another's, the classes each file adds and the module functions.
#pragma once

#include <Python.h>

#include "bindings/python/glue/bridge.h"
#include "bindings/python/glue/convert.h"
#include "bindings/python/glue/py.h"
#include "bindings/python/net/net.h"
#include "core/src/lib/exchange/frame_io.h"
#include "core/src/lib/monitor/monitor.h"
#include "core/src/lib/monitor/transport_metrics.h"
#include "core/src/lib/router/net_client.h"
#include "core/src/lib/stream/stream.h"
#include "platform/net/connection.h"

namespace vorel::py {

inline constexpr unsigned long kNetObjectFlags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;
inline constexpr unsigned long kNetValueFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;

// NodeAddr; nullptr with TypeError naming `argument` for other objects.
const endpoint::CoreNodeAddr* node_addr_arg(PyObject* object, const char* argument);
inline bool from_py(PyObject* value, const char* name, Instance<endpoint::CoreNodeAddr>& out) {
  out.value = node_addr_arg(value, name);
  return out.value != nullptr;
}

// ConnectionInfo and TransportSnapshot, read from the connection's state now.
PyObject* new_connection_info(const net::Connection& connection);
PyObject* new_transport_snapshot(const net::Connection& connection);

// RemoteInfo and TransportMetrics.
PyObject* new_remote_info(monitor::CoreRemoteInfo info);
PyObject* new_transport_metrics(const monitor::TransportMetrics& metrics);

// A new NetClient sharing `client`'s endpoint, monitor and hook receiver slot.
PyObject* new_net_client(router::CoreEndpoint client);

// A new MeshSendStream / MeshRecvStream sharing the half.
PyObject* new_mesh_send_stream(stream::CoreSendStream stream);
PyObject* new_mesh_recv_stream(stream::CoreRecvStream stream);
// The halves held by a MeshSendStream / MeshRecvStream; nullptr (no error set) for any other
// object.
const stream::CoreSendStream* mesh_send_stream_of(PyObject* object);
const stream::CoreRecvStream* mesh_recv_stream_of(PyObject* object);
// Declared-method parameters that must be a MeshSendStream / MeshRecvStream.
bool from_py(PyObject* value, const char* name, Instance<stream::CoreSendStream>& out);
bool from_py(PyObject* value, const char* name, Instance<stream::CoreRecvStream>& out);

// (data_payload, data_flags, trailer_payload, trailer_flags).
PyBuilder unary_reply_result(exchange::UnaryReply reply);
// (MeshSendStream, MeshRecvStream).
PyBuilder stream_pair_result(connection::CoreStreamPair pair);

// MeshConnection.authorize_tunnel's targets as Python gave them: each a (kind, host, port)
// tuple of the right types, its kind and address not checked yet.
struct TunnelTargetArg {
  std::string kind;
  std::string host;
  uint16_t port;
};
struct TunnelTargets {
  std::vector<TunnelTargetArg> targets;
};
bool from_py(PyObject* value, const char* name, TunnelTargets& out);

// MeshConnection.authorize_tunnel and open_tunnel (declared methods).
PyObject* authorize_tunnel(const connection::RpcConnection& connection, TunnelTargets targets,
                           uint64_t ttl_secs);
PyObject* open_tunnel(const connection::RpcConnection& connection, ByteArg ticket);

// Each file adds its own classes, in the module's registration order.
int add_node_addr_class(PyObject* module);
int add_endpoint_config_class(PyObject* module);
int add_connection_info_classes(PyObject* module);  // ConnectionInfo, TransportSnapshot
int add_monitor_classes(PyObject* module);          // RemoteInfo, TransportMetrics
int add_net_client_class(PyObject* module);
int add_mesh_connection_class(PyObject* module);
int add_stream_classes(PyObject* module);  // MeshSendStream, MeshRecvStream

// Module functions (METH_FASTCALL | METH_KEYWORDS).
extern PyMethodDef net_client_def;
extern PyMethodDef create_endpoint_def;
extern PyMethodDef create_endpoint_with_config_def;
extern PyMethodDef session_unary_call_def;

}  // namespace vorel::py
