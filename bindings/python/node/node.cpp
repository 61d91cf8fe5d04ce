// MeshNode: an endpoint with a protocol router, whose framework-ALPN connections Python takes
// with `accept_vorel` (or a reactor takes with `start_reactor`).
#include "bindings/python/node/node.h"

#include <filesystem>

#include "bindings/python/glue/args.h"
#include "bindings/python/glue/bridge.h"
#include "bindings/python/glue/error.h"
#include "bindings/python/glue/method.h"
#include "bindings/python/hooks/hooks.h"
#include "bindings/python/net/net.h"
#include "bindings/python/registration.h"

namespace vorel::py {
namespace {

using runtime::Task;

// Exposes a mesh node to Python as a boxed native value, made through static factories and not by
// calling the class. The from_py overloads turn arguments into owned C++ values, and create hands
// those to a coroutine, which yields a builder that makes the Python object later, on the event
// loop. Methods that wait follow the same path with their own copy of the node, while the plain
// getters answer directly. The class itself is built from the spec at the end, and other binding
// areas reach the node inside through mesh_node_arg.
constexpr unsigned long kObjectFlags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// Declared ahead because the definitions form a circle: the type is built from the method table,
// the table names the factories, and their coroutine needs the type to box its node.
PyTypeObject* node_type();

// Runs without touching Python objects: the node is created first, and the returned builder does
// the boxing. The builder is mutable and moves the node out, so it can be run just once.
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
struct AlpnList {
  // Owned copies, because the creation coroutine may still need them after the Python arguments
  // are gone. Empty for the factories that take no ALPNs.
  std::vector<std::vector<uint8_t>> alpns;
};
bool from_py(PyObject* value, const char* name, AlpnList& out) {
  if (!PyList_Check(value) && !PyTuple_Check(value)) {
    raise_wrong_type(value, name, "a list of bytes");
    return false;
  }
  const Py_ssize_t size = PySequence_Size(value);
  for (Py_ssize_t i = 0; i < size; ++i) {
    // The new reference lasts for one pass of the loop, so the bytes are copied into a vector
    // before it is dropped.
    Ref item = Ref::steal(PySequence_GetItem(value, i));
    if (!item) return false;
    auto bytes = to_bytes(item.get(), name);
    if (!bytes) return false;
    out.alpns.push_back(bytes->to_vector());
  }
  return true;
}

// `path`: a str or os.PathLike.
struct Directory {
  // Left empty for an in-memory node; a value here is what makes the node persistent.
  std::optional<std::filesystem::path> path;
};
bool from_py(PyObject* value, const char* name, Directory& out) {
  Ref path = Ref::steal(PyOS_FSPath(value));
  if (!path) {
    // The pending exception from PyOS_FSPath is cleared so that the one raised next can name the
    // argument and the accepted types.
    PyErr_Clear();
    raise_wrong_type(value, name, "str or os.PathLike");
    return false;
  }
  auto text = to_string(path.get(), name);
  if (!text) return false;
  out.path = std::filesystem::path(*text);
  return true;
}

// `endpoint_config`: None (or absent) or an EndpointConfig, checked now (a bad failure mode
// raises here).
struct ConfigArg {
  // Empty when the caller gave None or left the argument out.
  std::optional<endpoint::CoreEndpointConfig> config;
};
bool from_py(PyObject* value, const char* name, ConfigArg& out) {
  // None succeeds with `out` untouched, so it means the same as an absent argument.
  if (value == Py_None) return true;
  const endpoint::EndpointConfig* config = endpoint_config_arg(value, name);
  if (config == nullptr) return false;
  auto core = to_core_config(*config);
  if (!core) {
    raise(PyExc_ValueError, core.error().display());
    return false;
  }
  out.config = std::move(*core);
  return true;
}

// The single path behind all four factories, which differ only in the parts they leave empty. The
// runtime is ensured first because the coroutine is handed over right after.
PyObject* create(Directory directory, AlpnList alpns, ConfigArg config) {
  ensure_runtime();
  return to_awaitable(create_operation(std::move(directory.path), std::move(alpns.alpns),
                                       std::move(config.config)));
}

// memory() parses its (no) arguments like the others: "takes at most 0 arguments".
PyObject* memory(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    // This function is entered in the method table by a plain cast, not through static_method, so
    // it has to parse its own arguments. With no parameters there is nowhere to store values,
    // hence the null output.
    if (!parse_args("memory", {}, 0, args, nargs, kwnames, nullptr)) return nullptr;
    return create({}, {}, {});
  });
}
PyObject* persistent(Directory path) { return create(std::move(path), {}, {}); }
PyObject* memory_with_alpns(AlpnList alpns, ConfigArg config) {
  return create({}, std::move(alpns), std::move(config));
}
PyObject* persistent_with_alpns(Directory path, AlpnList alpns, ConfigArg config) {
  return create(std::move(path), std::move(alpns), std::move(config));
}

// Waits for one connection per call, so a server calls it in a loop. The node is a by-value copy,
// which lets the MeshNode object be collected while the wait is pending.
Task<PyBuilder> accept_vorel_operation(node::CoreNode node) {
  auto incoming = co_await node.accept_vorel();
  if (!incoming) co_return mesh_error_result(incoming.error());
  co_return [incoming = std::move(*incoming)]() mutable -> PyObject* {
    Ref alpn = Ref::steal(to_py_bytes(incoming.alpn));
    // Skipped when the ALPN bytes could not be made, so the first Python error stays the one
    // reported. PyTuple_Pack takes its own references, and the two Refs then release theirs.
    Ref connection = Ref::steal(alpn ? new_mesh_connection(std::move(incoming.connection)) : nullptr);
    return connection ? PyTuple_Pack(2, alpn.get(), connection.get()) : nullptr;
  };
}

// Resolves to None once the node's close has finished; a caller that needs the shutdown complete
// must await it.
Task<PyBuilder> close_operation(node::CoreNode node) {
  co_await node.close();
  co_return none_result();
}

PyObject* accept_vorel(const node::CoreNode& node) {
  return to_awaitable(accept_vorel_operation(node));
}

PyObject* close(const node::CoreNode& node) { return to_awaitable(close_operation(node)); }

std::string node_id(const node::CoreNode& node) { return node.node_id(); }

std::string node_addr(const node::CoreNode& node) { return node.node_addr().debug_text(); }

PyObject* node_addr_info(const node::CoreNode& node) { return new_node_addr(node.node_addr()); }

// Runs at once and returns None, not an awaitable. Only this node is told about the other, so a
// call in one direction adds nothing to `other`.
PyObject* add_node_addr(const node::CoreNode& node, Instance<node::CoreNode> other) {
  if (auto added = node.add_node_addr(*other); !added) return err_to_py(added.error());
  Py_RETURN_NONE;
}

PyObject* export_secret_key(const node::CoreNode& node) {
  return to_py_bytes(node.export_secret_key());
}

bool has_hooks(const node::CoreNode& node) { return node.has_hooks(); }

// The receiver is taken when the result is built on the loop, so a cancelled call leaves it
// in the node for the next one.
Task<PyBuilder> take_hook_receiver_operation(node::CoreNode node) {
  co_return [node = std::move(node)]() -> PyObject* {
    auto receiver = node.take_hook_receiver();
    if (!receiver) Py_RETURN_NONE;
    return new_node_hook_receiver(std::move(*receiver));
  };
}

// Returns an awaitable although nothing in the coroutine waits: that is what moves the taking of
// the receiver into the builder.
PyObject* take_hook_receiver(const node::CoreNode& node) {
  return to_awaitable(take_hook_receiver_operation(node));
}

std::string transport_metrics_prometheus(const node::CoreNode& node) {
  return node.transport_metrics_prometheus();
}

// Python reads the table up to its end marker, so new entries go before it. `close` and `shutdown`
// are bound to the same function.
PyMethodDef node_methods[] = {
    {"memory", reinterpret_cast<PyCFunction>(memory), METH_STATIC | METH_FASTCALL | METH_KEYWORDS,
     "memory()\n--\n\nCreate an in-memory Mesh node with all protocols."},
    static_method<"persistent(path)", persistent>(
        "Create a node whose stores live in files under `path` (created, mode 0o700)."),
    static_method<"memory_with_alpns(vorel_alpns, endpoint_config=None)", memory_with_alpns>(
        "Create an in-memory node that serves blobs + docs + gossip AND accepts connections on "
        "each entry in `vorel_alpns` (custom Vorel protocols). Poll incoming vorel-ALPN "
        "connections via `accept_vorel()`. `endpoint_config` (optional) applies the same "
        "`enable_hooks` / `enable_monitoring` / `secret_key` / `relay_mode` / `bind_addr` surface "
        "as `create_endpoint_with_config`."),
    static_method<"persistent_with_alpns(path, vorel_alpns, endpoint_config=None)",
                  persistent_with_alpns>(
        "The persistent counterpart of `memory_with_alpns`: stores kept in files under `path`."),
    method<"accept_vorel(/)", accept_vorel>(
        "Await the next incoming vorel-ALPN connection. Returns\n"
        "`(bytes, MeshConnection)` tuple. Raises when the node closes."),
    method<"close(/)", close>("Gracefully shut down the node."),
    method<"shutdown(/)", close>("Alias for close() \u2014 gracefully shut down the node."),
    method<"node_id(/)", node_id>("Return this node's EndpointId as a hex string."),
    method<"node_addr(/)", node_addr>("Return the node's address info (debug format)."),
    method<"node_addr_info(/)", node_addr_info>("Return the node's structured address info."),
    method<"add_node_addr(other)", add_node_addr>(
        "Add another node's address info so this node can connect to it.\n"
        "Used for peer discovery in testing/local scenarios."),
    method<"export_secret_key(/)", export_secret_key>("Export the node's secret key as 32 bytes."),
    method<"has_hooks(/)", has_hooks>("Whether this node was built with `enable_hooks=true`."),
    method<"take_hook_receiver(/)", take_hook_receiver>(
        "Take the node's hook receiver (a NodeHookReceiver), once; None without hooks or when "
        "taken before."),
    method<"transport_metrics_prometheus(/)", transport_metrics_prometheus>(
        "Export all transport-level metrics in Prometheus text exposition format.\n\n"
        "Covers socket I/O, path counts, hole punching, relay and net-report counters; merge it "
        "with the RPC metrics for a single scrape target."),
    kEndOfMethods,
};

// The dealloc function must name the same boxed type as the size in the spec below, or the wrong
// destructor would run on the object's memory.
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
  // An exact comparison is enough: the type flags lack Py_TPFLAGS_BASETYPE, so Python code cannot
  // subclass MeshNode. It has to come before unbox, which reads the object's memory as a boxed
  // node. The pointer returned lies inside the object and is valid only while that object lives.
  if (Py_TYPE(object) != type) {
    raise_wrong_type(object, argument, "MeshNode");
    return nullptr;
  }
  return &unbox<node::CoreNode>(object);
}

int register_node_class(PyObject* module) { return node_cell.add_to(module); }

}  // namespace vorel::py
