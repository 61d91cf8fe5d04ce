// NetClient (a bare endpoint that dials and accepts) and the functions that create one, from
// an ALPN, a config or a node.
#include "bindings/python/glue/error.h"
#include "bindings/python/glue/method.h"
#include "bindings/python/net/internal.h"
#include "bindings/python/node/node.h"
#include "core/src/lib/router/net_client.h"

namespace vorel::py {
namespace {

using runtime::Task;

// Turns the outcome of a dial or an accept into a builder that makes the Python object later.
// new_mesh_connection needs the GIL, so the coroutine must not call it itself. The builder moves
// the connection out of its capture and can therefore be run just once.
PyBuilder connection_result(Result<connection::RpcConnection> connection) {
  if (!connection) return mesh_error_result(connection.error());
  return [connection = std::move(*connection)]() mutable {
    return new_mesh_connection(std::move(connection));
  };
}

// The parameters are taken by value so that the coroutine frame owns them. The Python call has
// returned long before the dial ends, and references to its arguments would dangle after the first
// suspension.
Task<PyBuilder> connect_operation(router::CoreEndpoint client, std::string node_id,
                                  std::vector<uint8_t> alpn) {
  co_return connection_result(co_await client.connect(std::move(node_id), std::move(alpn)));
}

Task<PyBuilder> connect_node_addr_operation(router::CoreEndpoint client,
                                            endpoint::CoreNodeAddr addr,
                                            std::vector<uint8_t> alpn) {
  co_return connection_result(co_await client.connect_node_addr(std::move(addr), std::move(alpn)));
}

Task<PyBuilder> accept_operation(router::CoreEndpoint client) {
  co_return connection_result(co_await client.accept());
}

// The awaitable resolves to None once close() has finished; no error is passed on to Python from
// here.
Task<PyBuilder> close_operation(router::CoreEndpoint client) {
  co_await client.close();
  co_return none_result();
}

// This waits for a close without causing one, so it stays pending until some holder closes the
// endpoint.
Task<PyBuilder> closed_operation(router::CoreEndpoint client) {
  co_await client.closed();
  co_return none_result();
}

// The ALPN is copied into a vector because the task outlives the Python buffer behind `alpn`. A
// failed dial shows up when the awaitable is awaited, not as an exception from this call.
PyObject* connect(const router::CoreEndpoint& client, std::string node_id, ByteArg alpn) {
  return to_awaitable(connect_operation(client, std::move(node_id), alpn.to_vector()));
}

// `*addr` refers into the Python object; passing it to the by-value parameter copies the address,
// so the task does not depend on that object staying alive.
PyObject* connect_node_addr(const router::CoreEndpoint& client,
                            Instance<endpoint::CoreNodeAddr> addr, ByteArg alpn) {
  return to_awaitable(connect_node_addr_operation(client, *addr, alpn.to_vector()));
}

PyObject* accept(const router::CoreEndpoint& client) {
  return to_awaitable(accept_operation(client));
}

PyObject* close(const router::CoreEndpoint& client) {
  return to_awaitable(close_operation(client));
}

PyObject* closed(const router::CoreEndpoint& client) {
  return to_awaitable(closed_operation(client));
}

std::string endpoint_id(const router::CoreEndpoint& client) { return client.endpoint_id(); }

// This is text for people to read. Code that needs the parts should use endpoint_addr_info, which
// wraps the same address as a NodeAddr.
std::string endpoint_addr(const router::CoreEndpoint& client) {
  return client.endpoint_addr().debug_text();
}

PyObject* endpoint_addr_info(const router::CoreEndpoint& client) {
  return new_node_addr(client.endpoint_addr());
}

const net::SecretKey& export_secret_key(const router::CoreEndpoint& client) {
  return client.secret_key();
}

bool has_hooks(const router::CoreEndpoint& client) { return client.has_hooks(); }

bool has_monitoring(const router::CoreEndpoint& client) { return client.has_monitoring(); }

// A remote without a record gives None rather than an exception, so callers have to test the
// result before using it.
PyObject* remote_info(const router::CoreEndpoint& client, std::string node_id) {
  auto info = client.remote_info(node_id);
  if (!info) Py_RETURN_NONE;
  return new_remote_info(std::move(*info));
}

PyObject* remote_info_list(const router::CoreEndpoint& client) {
  auto records = client.remote_info_iter();
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  // With no records the result is an empty list. The records are local to this call, so each one
  // can be moved into its Python object.
  for (auto& record : records) {
    Ref item = Ref::steal(new_remote_info(std::move(record)));
    // PyList_Append takes its own reference and `item` drops the other at the end of the turn. If
    // any step fails, the partly built list is released and the error goes to the caller.
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* transport_metrics(const router::CoreEndpoint& client) {
  return new_transport_metrics(client.transport_metrics());
}

// Two kinds of method share this table: connect, connect_node_addr, accept, close and closed
// return awaitables, while the rest answer during the call itself.
PyMethodDef client_methods[] = {
    method<"connect(node_id, alpn)", connect>(
        "Connect to a remote node by its endpoint ID string and ALPN."),
    method<"connect_node_addr(addr, alpn)", connect_node_addr>(
        "Connect to a remote node by its NodeAddr (its addresses are dialling hints) and ALPN."),
    method<"accept()", accept>(
        "Accept one incoming connection (only works on bare endpoints, not MeshNode)."),
    method<"endpoint_id()", endpoint_id>("Return this endpoint's ID as a hex string."),
    method<"endpoint_addr()", endpoint_addr>("Return the endpoint's address info (debug format)."),
    method<"endpoint_addr_info()", endpoint_addr_info>(
        "Return the endpoint's current address (id, home relay, direct addresses) as a NodeAddr."),
    method<"close()", close>(
        "Close the endpoint gracefully: every connection is closed, background work drained."),
    method<"closed()", closed>("Complete when the endpoint has been closed (by any holder)."),
    method<"export_secret_key()", export_secret_key>(
        "Export the endpoint's secret key as 32 bytes."),
    method<"has_hooks()", has_hooks>("Returns whether hooks are enabled for this endpoint."),
    method<"has_monitoring()", has_monitoring>(
        "Returns whether monitoring is enabled for this endpoint."),
    method<"remote_info(node_id)", remote_info>(
        "What the monitor knows of the remote `node_id` (lower-case hex), or None."),
    method<"remote_info_list()", remote_info_list>(
        "Every remote the monitor knows, as RemoteInfo records."),
    method<"transport_metrics()", transport_metrics>("The endpoint's transport counters now."),
    kEndOfMethods,
};

// There is no constructor slot: instances come from new_net_client, which boxes an endpoint that
// already exists.
PyType_Slot client_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<router::CoreEndpoint>)},
    {Py_tp_methods, client_methods},
    {Py_tp_doc, const_cast<char*>("A bare endpoint: dials and accepts connections.")},
    {0, nullptr},
};

// The size and box_dealloc in the slots must name the same held type, as new_net_client builds the
// object in that layout.
PyType_Spec client_spec = {"vorel.NetClient", sizeof(Box<router::CoreEndpoint>), 0, kNetObjectFlags,
                           client_slots};
TypeCell client_type(&client_spec);

}  // namespace

// When the type cannot be obtained the result is nullptr, and `client` is dropped with the call.
PyObject* new_net_client(router::CoreEndpoint client) {
  PyTypeObject* type = client_type.get();
  return type ? box(type, std::move(client)) : nullptr;
}

namespace {

// Shared tail of both ways to create an endpoint: it awaits the creation task and turns its
// outcome into a builder. The task is moved into the co_await because it is consumed there.
Task<PyBuilder> create_operation(Task<Result<router::CoreEndpoint>> creation) {
  auto client = co_await std::move(creation);
  if (!client) co_return mesh_error_result(client.error());
  // The NetClient is made inside the builder, not in the coroutine, because creating it needs the
  // GIL.
  co_return [client = std::move(*client)]() mutable { return new_net_client(std::move(client)); };
}

PyObject* create_endpoint(ByteArg alpn) {
  // This may be the first call to need the runtime, since importing the module does not start it,
  // so it must come before any task is made. The NetClient methods skip this step because their
  // endpoint already exists.
  ensure_runtime();
  return to_awaitable(create_operation(router::CoreEndpoint::create(alpn.to_vector())));
}

PyObject* create_endpoint_with_config(Instance<endpoint::EndpointConfig> config) {
  ensure_runtime();
  // This is where the recorded values are checked. A bad value raises ValueError from the call
  // itself, before there is an awaitable; a failure while the endpoint is being built arrives
  // through the awaitable instead.
  auto core = to_core_config(*config);
  if (!core) return raise(PyExc_ValueError, core.error().display());
  return to_awaitable(create_operation(router::CoreEndpoint::create_with_config(std::move(*core))));
}

PyObject* net_client(Instance<node::CoreNode> node) {
  // The node keeps its hook receiver: the client shares the endpoint and monitor only.
  return new_net_client(node->net_client().without_hook_receiver());
}

}  // namespace

// This sits outside the unnamed namespace because the definition is declared extern for use by
// other files; the function it wraps can stay local.
PyMethodDef create_endpoint_def = function<"create_endpoint(alpn)", create_endpoint>(
    "Create a bare endpoint accepting `alpn`, with a fresh identity; resolves to a NetClient.");

PyMethodDef create_endpoint_with_config_def =
    function<"create_endpoint_with_config(config)", create_endpoint_with_config>(
        "Create a bare endpoint from an EndpointConfig; resolves to a NetClient.");

PyMethodDef net_client_def =
    function<"net_client(node)", net_client>("A NetClient sharing the node's endpoint.");

int add_net_client_class(PyObject* module) { return client_type.add_to(module); }

}  // namespace vorel::py
