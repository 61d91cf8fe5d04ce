// MeshNode: an endpoint with a protocol router, whose framework-ALPN connections Python takes
// with `accept_vorel` (or a reactor takes with `start_reactor`).
#include "bindings/python/node/node.h"

#include <filesystem>

#include "bindings/python/glue/args.h"
#include "bindings/python/glue/bridge.h"
#include "bindings/python/glue/error.h"
#include "bindings/python/hooks/hooks.h"
#include "bindings/python/net/net.h"
#include "bindings/python/registration.h"

namespace vorel::py {
namespace {

using runtime::Task;

constexpr unsigned long kObjectFlags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;

PyTypeObject* node_type();

Task<PyBuilder> create_operation(std::optional<std::filesystem::path> directory,
                                 std::vector<std::vector<uint8_t>> alpns,
                                 std::optional<endpoint::CoreEndpointConfig> config) {
  auto node =
      co_await node::CoreNode::create(std::move(directory), std::move(alpns), std::move(config));
  if (!node) co_return mesh_error_result(node.error());
  co_return [node = std::move(*node)]() mutable -> PyObject* {
    PyTypeObject* type = node_type();
    return type ? box(type, std::move(node)) : nullptr;
  };
}

// `vorel_alpns`: a list (or tuple) of bytes; a str is refused like any other wrong type.
std::optional<std::vector<std::vector<uint8_t>>> alpns_arg(PyObject* value) {
  if (!PyList_Check(value) && !PyTuple_Check(value)) {
    raise_wrong_type(value, "vorel_alpns", "a list of bytes");
    return std::nullopt;
  }
  std::vector<std::vector<uint8_t>> alpns;
  const Py_ssize_t size = PySequence_Size(value);
  for (Py_ssize_t i = 0; i < size; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(value, i));
    if (!item) return std::nullopt;
    auto bytes = to_bytes(item.get(), "vorel_alpns");
    if (!bytes) return std::nullopt;
    alpns.push_back(bytes->to_vector());
  }
  return alpns;
}

std::optional<std::filesystem::path> path_arg(PyObject* value) {
  Ref path = Ref::steal(PyOS_FSPath(value));
  if (!path) {
    PyErr_Clear();
    raise_wrong_type(value, "path", "str or os.PathLike");
    return std::nullopt;
  }
  auto text = to_string(path.get(), "path");
  if (!text) return std::nullopt;
  return std::filesystem::path(*text);
}

// `endpoint_config`: None or an EndpointConfig, checked now (a bad failure mode raises here).
std::optional<std::optional<endpoint::CoreEndpointConfig>> config_arg(PyObject* value) {
  if (value == nullptr || value == Py_None) return std::optional<endpoint::CoreEndpointConfig>();
  const endpoint::EndpointConfig* config = endpoint_config_arg(value, "endpoint_config");
  if (config == nullptr) return std::nullopt;
  auto core = to_core_config(*config);
  if (!core) {
    raise(PyExc_ValueError, core.error().display());
    return std::nullopt;
  }
  return std::optional<endpoint::CoreEndpointConfig>(std::move(*core));
}

// The four constructors share one shape: [path], then [vorel_alpns, endpoint_config=None].
PyObject* create(const char* name, std::initializer_list<const char*> names, bool persistent,
                 PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    const bool with_alpns = names.size() > (persistent ? 1u : 0u);
    PyObject* argv[3] = {nullptr, nullptr, nullptr};
    const size_t required = names.size() - (with_alpns ? 1 : 0);  // endpoint_config is optional
    if (!parse_args(name, names, required, args, nargs, kwnames, argv)) return nullptr;
    PyObject** next = argv;
    std::optional<std::filesystem::path> directory;
    if (persistent) {
      directory = path_arg(*next++);
      if (!directory) return nullptr;
    }
    std::vector<std::vector<uint8_t>> alpns;
    std::optional<endpoint::CoreEndpointConfig> config;
    if (with_alpns) {
      auto parsed = alpns_arg(*next++);
      if (!parsed) return nullptr;
      alpns = std::move(*parsed);
      auto checked = config_arg(*next);
      if (!checked) return nullptr;
      config = std::move(*checked);
    }
    ensure_runtime();
    return to_awaitable(create_operation(std::move(directory), std::move(alpns), std::move(config)));
  });
}

PyObject* memory(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return create("memory", {}, false, a, n, k);
}
PyObject* persistent(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return create("persistent", {"path"}, true, a, n, k);
}
PyObject* memory_with_alpns(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return create("memory_with_alpns", {"vorel_alpns", "endpoint_config"}, false, a, n, k);
}
PyObject* persistent_with_alpns(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return create("persistent_with_alpns", {"path", "vorel_alpns", "endpoint_config"}, true, a, n,
                k);
}

const node::CoreNode& node_of(PyObject* self) { return unbox<node::CoreNode>(self); }

Task<PyBuilder> accept_vorel_operation(node::CoreNode node) {
  auto incoming = co_await node.accept_vorel();
  if (!incoming) co_return mesh_error_result(incoming.error());
  co_return [incoming = std::move(*incoming)]() mutable -> PyObject* {
    Ref alpn = Ref::steal(to_py_bytes(incoming.alpn));
    Ref connection = Ref::steal(alpn ? new_mesh_connection(std::move(incoming.connection)) : nullptr);
    return connection ? PyTuple_Pack(2, alpn.get(), connection.get()) : nullptr;
  };
}

Task<PyBuilder> close_operation(node::CoreNode node) {
  co_await node.close();
  co_return none_result();
}

PyObject* accept_vorel(PyObject* self, PyObject*) {
  return barrier([&] { return to_awaitable(accept_vorel_operation(node_of(self))); });
}

PyObject* close(PyObject* self, PyObject*) {
  return barrier([&] { return to_awaitable(close_operation(node_of(self))); });
}

PyObject* node_id(PyObject* self, PyObject*) {
  return barrier([&] { return new_str(node_of(self).node_id()); });
}

PyObject* node_addr(PyObject* self, PyObject*) {
  return barrier([&] { return new_str(node_of(self).node_addr().debug_text()); });
}

PyObject* node_addr_info(PyObject* self, PyObject*) {
  return barrier([&] { return new_node_addr(node_of(self).node_addr()); });
}

PyObject* add_node_addr(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[1];
    if (!parse_args("add_node_addr", {"other"}, 1, args, nargs, kwnames, argv)) return nullptr;
    const node::CoreNode* other = mesh_node_arg(argv[0], "other");
    if (other == nullptr) return nullptr;
    if (auto added = node_of(self).add_node_addr(*other); !added) return err_to_py(added.error());
    Py_RETURN_NONE;
  });
}

PyObject* export_secret_key(PyObject* self, PyObject*) {
  return barrier([&] { return to_py_bytes(node_of(self).export_secret_key()); });
}

PyObject* has_hooks(PyObject* self, PyObject*) {
  return PyBool_FromLong(node_of(self).has_hooks());
}

// The receiver is taken when the result is built on the loop, so a cancelled call leaves it
// in the node for the next one.
Task<PyBuilder> take_hook_receiver_operation(node::CoreNode node) {
  co_return [node = std::move(node)]() -> PyObject* {
    auto receiver = node.take_hook_receiver();
    if (!receiver) Py_RETURN_NONE;
    return new_node_hook_receiver(std::move(*receiver));
  };
}

PyObject* take_hook_receiver(PyObject* self, PyObject*) {
  return barrier([&] { return to_awaitable(take_hook_receiver_operation(node_of(self))); });
}

PyObject* transport_metrics_prometheus(PyObject* self, PyObject*) {
  return barrier([&] { return new_str(node_of(self).transport_metrics_prometheus()); });
}

constexpr int kStatic = METH_STATIC | METH_FASTCALL | METH_KEYWORDS;

PyMethodDef node_methods[] = {
    {"memory", reinterpret_cast<PyCFunction>(memory), kStatic,
     "memory()\n--\n\nCreate an in-memory Mesh node with all protocols."},
    {"persistent", reinterpret_cast<PyCFunction>(persistent), kStatic,
     "persistent(path)\n--\n\n"
     "Create a node whose stores live in files under `path` (created, mode 0o700)."},
    {"memory_with_alpns", reinterpret_cast<PyCFunction>(memory_with_alpns), kStatic,
     "memory_with_alpns(vorel_alpns, endpoint_config=None)\n--\n\n"
     "Create an in-memory node that serves blobs + docs + gossip AND accepts connections on "
     "each entry in `vorel_alpns` (custom Vorel protocols). Poll incoming vorel-ALPN "
     "connections via `accept_vorel()`. `endpoint_config` (optional) applies the same "
     "`enable_hooks` / `enable_monitoring` / `secret_key` / `relay_mode` / `bind_addr` surface "
     "as `create_endpoint_with_config`."},
    {"persistent_with_alpns", reinterpret_cast<PyCFunction>(persistent_with_alpns), kStatic,
     "persistent_with_alpns(path, vorel_alpns, endpoint_config=None)\n--\n\n"
     "The persistent counterpart of `memory_with_alpns`: stores kept in files under `path`."},
    {"accept_vorel", accept_vorel, METH_NOARGS,
     "accept_vorel($self, /)\n--\n\n"
     "Await the next incoming vorel-ALPN connection. Returns\n"
     "`(bytes, MeshConnection)` tuple. Raises when the node closes."},
    {"close", close, METH_NOARGS, "close($self, /)\n--\n\nGracefully shut down the node."},
    {"shutdown", close, METH_NOARGS,
     "shutdown($self, /)\n--\n\nAlias for close() \u2014 gracefully shut down the node."},
    {"node_id", node_id, METH_NOARGS,
     "node_id($self, /)\n--\n\nReturn this node's EndpointId as a hex string."},
    {"node_addr", node_addr, METH_NOARGS,
     "node_addr($self, /)\n--\n\nReturn the node's address info (debug format)."},
    {"node_addr_info", node_addr_info, METH_NOARGS,
     "node_addr_info($self, /)\n--\n\nReturn the node's structured address info."},
    {"add_node_addr", reinterpret_cast<PyCFunction>(add_node_addr), METH_FASTCALL | METH_KEYWORDS,
     "add_node_addr($self, other)\n--\n\n"
     "Add another node's address info so this node can connect to it.\n"
     "Used for peer discovery in testing/local scenarios."},
    {"export_secret_key", export_secret_key, METH_NOARGS,
     "export_secret_key($self, /)\n--\n\nExport the node's secret key as 32 bytes."},
    {"has_hooks", has_hooks, METH_NOARGS,
     "has_hooks($self, /)\n--\n\nWhether this node was built with `enable_hooks=true`."},
    {"take_hook_receiver", take_hook_receiver, METH_NOARGS,
     "take_hook_receiver($self, /)\n--\n\n"
     "Take the node's hook receiver (a NodeHookReceiver), once; None without hooks or when "
     "taken before."},
    {"transport_metrics_prometheus", transport_metrics_prometheus, METH_NOARGS,
     "transport_metrics_prometheus($self, /)\n--\n\n"
     "Export all transport-level metrics in Prometheus text exposition format.\n\n"
     "Covers socket I/O, path counts, hole punching, relay and net-report counters; merge it "
     "with the RPC metrics for a single scrape target."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot node_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<node::CoreNode>)},
    {Py_tp_methods, node_methods},
    {Py_tp_doc, const_cast<char*>("A node: an endpoint serving its protocols and the framework's "
                                  "own ALPNs through an accept queue.")},
    {0, nullptr},
};

PyType_Spec node_spec = {"vorel.MeshNode", sizeof(Box<node::CoreNode>), 0, kObjectFlags,
                         node_slots};
TypeCell node_cell(&node_spec);

PyTypeObject* node_type() { return node_cell.get(); }

}  // namespace

const node::CoreNode* mesh_node_arg(PyObject* object, const char* argument) {
  PyTypeObject* type = node_type();
  if (type == nullptr) return nullptr;
  if (Py_TYPE(object) != type) {
    raise_wrong_type(object, argument, "MeshNode");
    return nullptr;
  }
  return &unbox<node::CoreNode>(object);
}

int register_node_class(PyObject* module) { return node_cell.add_to(module); }

}  // namespace vorel::py
