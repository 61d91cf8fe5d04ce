// NetClient (a bare endpoint that dials and accepts) and the functions that create one, from
// an ALPN, a config or a node.
#include "core/src/lib/router/net_client.h"

#include "bindings/python/glue/args.h"
#include "bindings/python/glue/error.h"
#include "bindings/python/net/internal.h"
#include "bindings/python/node/node.h"

namespace vorel::py {
namespace {

using runtime::Task;

// The client carries its monitor and hook receiver slot (when built with them).
const router::CoreNetClient& client_of(PyObject* self) { return unbox<router::CoreNetClient>(self); }

PyBuilder connection_result(Result<connection::CoreConnection> connection) {
  if (!connection) return mesh_error_result(connection.error());
  return [connection = std::move(*connection)]() mutable {
    return new_mesh_connection(std::move(connection));
  };
}

Task<PyBuilder> connect_operation(router::CoreNetClient client, std::string node_id,
                                  std::vector<uint8_t> alpn) {
  co_return connection_result(co_await client.connect(std::move(node_id), std::move(alpn)));
}

Task<PyBuilder> connect_node_addr_operation(router::CoreNetClient client, endpoint::CoreNodeAddr addr,
                                            std::vector<uint8_t> alpn) {
  co_return connection_result(co_await client.connect_node_addr(std::move(addr), std::move(alpn)));
}

Task<PyBuilder> accept_operation(router::CoreNetClient client) {
  co_return connection_result(co_await client.accept());
}

Task<PyBuilder> close_operation(router::CoreNetClient client) {
  co_await client.close();
  co_return none_result();
}

Task<PyBuilder> closed_operation(router::CoreNetClient client) {
  co_await client.closed();
  co_return none_result();
}

PyObject* connect(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[2];
    if (!parse_args("connect", {"node_id", "alpn"}, 2, args, nargs, kwnames, argv)) return nullptr;
    auto node_id = to_string(argv[0], "node_id");
    if (!node_id) return nullptr;
    auto alpn = to_bytes(argv[1], "alpn");
    if (!alpn) return nullptr;
    return to_awaitable(connect_operation(client_of(self), std::move(*node_id), alpn->to_vector()));
  });
}

PyObject* connect_node_addr(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[2];
    if (!parse_args("connect_node_addr", {"addr", "alpn"}, 2, args, nargs, kwnames, argv)) {
      return nullptr;
    }
    const endpoint::CoreNodeAddr* addr = node_addr_arg(argv[0], "addr");
    if (addr == nullptr) return nullptr;
    auto alpn = to_bytes(argv[1], "alpn");
    if (!alpn) return nullptr;
    return to_awaitable(connect_node_addr_operation(client_of(self), *addr, alpn->to_vector()));
  });
}

PyObject* accept(PyObject* self, PyObject*) {
  return barrier([&] { return to_awaitable(accept_operation(client_of(self))); });
}

PyObject* close(PyObject* self, PyObject*) {
  return barrier([&] { return to_awaitable(close_operation(client_of(self))); });
}

PyObject* closed(PyObject* self, PyObject*) {
  return barrier([&] { return to_awaitable(closed_operation(client_of(self))); });
}

PyObject* endpoint_id(PyObject* self, PyObject*) {
  return barrier([&] {
    std::string id = client_of(self).endpoint_id();
    return PyUnicode_FromStringAndSize(id.data(), Py_ssize_t(id.size()));
  });
}

PyObject* endpoint_addr(PyObject* self, PyObject*) {
  return barrier([&] {
    std::string text = client_of(self).endpoint_addr().debug_text();
    return PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size()));
  });
}

PyObject* endpoint_addr_info(PyObject* self, PyObject*) {
  return barrier([&] { return new_node_addr(client_of(self).endpoint_addr()); });
}

PyObject* export_secret_key(PyObject* self, PyObject*) {
  return barrier([&] { return to_py_bytes(client_of(self).secret_key()); });
}

PyObject* has_hooks(PyObject* self, PyObject*) {
  return PyBool_FromLong(client_of(self).has_hooks());
}

PyObject* has_monitoring(PyObject* self, PyObject*) {
  return PyBool_FromLong(client_of(self).has_monitoring());
}

PyObject* remote_info(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[1];
    if (!parse_args("remote_info", {"node_id"}, 1, args, nargs, kwnames, argv)) return nullptr;
    auto node_id = to_string(argv[0], "node_id");
    if (!node_id) return nullptr;
    auto info = client_of(self).remote_info(*node_id);
    if (!info) Py_RETURN_NONE;
    return new_remote_info(std::move(*info));
  });
}

PyObject* remote_info_list(PyObject* self, PyObject*) {
  return barrier([&]() -> PyObject* {
    auto records = client_of(self).remote_info_iter();
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (auto& record : records) {
      Ref item = Ref::steal(new_remote_info(std::move(record)));
      if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
  });
}

PyObject* transport_metrics(PyObject* self, PyObject*) {
  return barrier([&] { return new_transport_metrics(client_of(self).transport_metrics()); });
}

PyMethodDef client_methods[] = {
    {"connect", reinterpret_cast<PyCFunction>(connect), METH_FASTCALL | METH_KEYWORDS,
     "connect($self, node_id, alpn)\n--\n\n"
     "Connect to a remote node by its endpoint ID string and ALPN."},
    {"connect_node_addr", reinterpret_cast<PyCFunction>(connect_node_addr),
     METH_FASTCALL | METH_KEYWORDS,
     "connect_node_addr($self, addr, alpn)\n--\n\n"
     "Connect to a remote node by its NodeAddr (its addresses are dialling hints) and ALPN."},
    {"accept", accept, METH_NOARGS,
     "accept($self)\n--\n\n"
     "Accept one incoming connection (only works on bare endpoints, not MeshNode)."},
    {"endpoint_id", endpoint_id, METH_NOARGS,
     "endpoint_id($self)\n--\n\nReturn this endpoint's ID as a hex string."},
    {"endpoint_addr", endpoint_addr, METH_NOARGS,
     "endpoint_addr($self)\n--\n\nReturn the endpoint's address info (debug format)."},
    {"endpoint_addr_info", endpoint_addr_info, METH_NOARGS,
     "endpoint_addr_info($self)\n--\n\n"
     "Return the endpoint's current address (id, home relay, direct addresses) as a NodeAddr."},
    {"close", close, METH_NOARGS,
     "close($self)\n--\n\n"
     "Close the endpoint gracefully: every connection is closed, background work drained."},
    {"closed", closed, METH_NOARGS,
     "closed($self)\n--\n\nComplete when the endpoint has been closed (by any holder)."},
    {"export_secret_key", export_secret_key, METH_NOARGS,
     "export_secret_key($self)\n--\n\nExport the endpoint's secret key as 32 bytes."},
    {"has_hooks", has_hooks, METH_NOARGS,
     "has_hooks($self)\n--\n\nReturns whether hooks are enabled for this endpoint."},
    {"has_monitoring", has_monitoring, METH_NOARGS,
     "has_monitoring($self)\n--\n\nReturns whether monitoring is enabled for this endpoint."},
    {"remote_info", reinterpret_cast<PyCFunction>(remote_info), METH_FASTCALL | METH_KEYWORDS,
     "remote_info($self, node_id)\n--\n\n"
     "What the monitor knows of the remote `node_id` (lower-case hex), or None."},
    {"remote_info_list", remote_info_list, METH_NOARGS,
     "remote_info_list($self)\n--\n\nEvery remote the monitor knows, as RemoteInfo records."},
    {"transport_metrics", transport_metrics, METH_NOARGS,
     "transport_metrics($self)\n--\n\nThe endpoint's transport counters now."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot client_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<router::CoreNetClient>)},
    {Py_tp_methods, client_methods},
    {Py_tp_doc, const_cast<char*>("A bare endpoint: dials and accepts connections.")},
    {0, nullptr},
};

PyType_Spec client_spec = {"vorel.NetClient", sizeof(Box<router::CoreNetClient>), 0, kNetObjectFlags,
                           client_slots};
TypeCell client_type(&client_spec);

}  // namespace

PyObject* new_net_client(router::CoreNetClient client) {
  PyTypeObject* type = client_type.get();
  return type ? box(type, std::move(client)) : nullptr;
}

namespace {

Task<PyBuilder> create_operation(Task<Result<router::CoreNetClient>> creation) {
  auto client = co_await std::move(creation);
  if (!client) co_return mesh_error_result(client.error());
  co_return [client = std::move(*client)]() mutable { return new_net_client(std::move(client)); };
}

PyObject* create_endpoint(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[1];
    if (!parse_args("create_endpoint", {"alpn"}, 1, args, nargs, kwnames, argv)) return nullptr;
    auto alpn = to_bytes(argv[0], "alpn");
    if (!alpn) return nullptr;
    ensure_runtime();
    return to_awaitable(create_operation(router::CoreNetClient::create(alpn->to_vector())));
  });
}

PyObject* create_endpoint_with_config(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[1];
    if (!parse_args("create_endpoint_with_config", {"config"}, 1, args, nargs, kwnames, argv)) {
      return nullptr;
    }
    const endpoint::EndpointConfig* config = endpoint_config_arg(argv[0], "config");
    if (config == nullptr) return nullptr;
    ensure_runtime();
    auto core = to_core_config(*config);
    if (!core) return raise(PyExc_ValueError, core.error().display());
    return to_awaitable(
        create_operation(router::CoreNetClient::create_with_config(std::move(*core))));
  });
}

PyObject* net_client(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[1];
    if (!parse_args("net_client", {"node"}, 1, args, nargs, kwnames, argv)) return nullptr;
    const node::CoreNode* node = mesh_node_arg(argv[0], "node");
    if (node == nullptr) return nullptr;
    // The node keeps its hook receiver: the client shares the endpoint and monitor only.
    return new_net_client(node->net_client().without_hook_receiver());
  });
}

}  // namespace

PyMethodDef create_endpoint_def = {
    "create_endpoint", reinterpret_cast<PyCFunction>(create_endpoint),
    METH_FASTCALL | METH_KEYWORDS,
    "create_endpoint(alpn)\n--\n\n"
    "Create a bare endpoint accepting `alpn`, with a fresh identity; resolves to a NetClient."};

PyMethodDef create_endpoint_with_config_def = {
    "create_endpoint_with_config", reinterpret_cast<PyCFunction>(create_endpoint_with_config),
    METH_FASTCALL | METH_KEYWORDS,
    "create_endpoint_with_config(config)\n--\n\n"
    "Create a bare endpoint from an EndpointConfig; resolves to a NetClient."};

PyMethodDef net_client_def = {
    "net_client", reinterpret_cast<PyCFunction>(net_client), METH_FASTCALL | METH_KEYWORDS,
    "net_client(node)\n--\n\nA NetClient sharing the node's endpoint."};

int add_net_client_class(PyObject* module) { return client_type.add_to(module); }

}  // namespace vorel::py
