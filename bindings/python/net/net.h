// The Python face of endpoints, connections and streams: NodeAddr, EndpointConfig,
// ConnectionInfo, TransportSnapshot, NetClient, MeshConnection, MeshSendStream, MeshRecvStream
// and the functions create_endpoint, create_endpoint_with_config and session_unary_call.
//
// Other binding files wrap core objects with the `new_*` functions.
// GIL: held for every function here.
#pragma once

#include <Python.h>

#include "core/src/lib/connection/connection.h"
#include "core/src/lib/node/net_client.h"
#include "core/src/lib/stream/stream.h"

namespace vorel::py {

// A new MeshConnection sharing `connection`; nullptr with an error set on failure.
PyObject* new_mesh_connection(connection::CoreConnection connection);
// The connection held by a MeshConnection; nullptr with TypeError naming `argument` for any
// other object.
const connection::CoreConnection* mesh_connection_arg(PyObject* object, const char* argument);
// A new NetClient sharing `client`'s endpoint, monitor and hook receiver slot.
PyObject* new_net_client(node::CoreNetClient client);
// A new MeshSendStream / MeshRecvStream sharing the half.
PyObject* new_mesh_send_stream(stream::CoreSendStream stream);
PyObject* new_mesh_recv_stream(stream::CoreRecvStream stream);

// The halves held by a MeshSendStream / MeshRecvStream; nullptr (no error set) for any other
// object.
const stream::CoreSendStream* mesh_send_stream_of(PyObject* object);
const stream::CoreRecvStream* mesh_recv_stream_of(PyObject* object);

// Module functions (METH_FASTCALL | METH_KEYWORDS).
extern PyMethodDef create_endpoint_def;
extern PyMethodDef create_endpoint_with_config_def;
extern PyMethodDef session_unary_call_def;

}  // namespace vorel::py
