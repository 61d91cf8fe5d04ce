// The Python face of endpoints, connections and streams: NodeAddr, EndpointConfig,
// ConnectionInfo, TransportSnapshot, NetClient, MeshConnection, MeshSendStream, MeshRecvStream
// and the functions create_endpoint, create_endpoint_with_config and session_unary_call.
//
// Other binding files wrap core objects with the `new_*` functions.
// GIL: held for every function here.
#pragma once

#include <Python.h>

#include "core/src/lib/connection.h"
#include "core/src/lib/net_client.h"
#include "core/src/lib/stream.h"

namespace vorel::py {

// A new MeshConnection sharing `connection`; nullptr with an error set on failure.
PyObject* new_mesh_connection(CoreConnection connection);
// The connection held by a MeshConnection; nullptr with TypeError naming `argument` for any
// other object.
const CoreConnection* mesh_connection_arg(PyObject* object, const char* argument);
// A new NetClient sharing `client`'s endpoint, monitor and hook receiver slot.
PyObject* new_net_client(CoreNetClient client);
// A new MeshSendStream / MeshRecvStream sharing the half.
PyObject* new_mesh_send_stream(core::CoreSendStream stream);
PyObject* new_mesh_recv_stream(core::CoreRecvStream stream);

// The halves held by a MeshSendStream / MeshRecvStream; nullptr (no error set) for any other
// object.
const core::CoreSendStream* mesh_send_stream_of(PyObject* object);
const core::CoreRecvStream* mesh_recv_stream_of(PyObject* object);

// Module functions (METH_FASTCALL | METH_KEYWORDS).
extern PyMethodDef create_endpoint_def;
extern PyMethodDef create_endpoint_with_config_def;
extern PyMethodDef session_unary_call_def;

}  // namespace vorel::py
