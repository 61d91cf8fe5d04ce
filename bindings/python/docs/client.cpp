// DocsClient: creating, joining, opening and importing documents over the node's document
// engine, and `docs_client(node)`, which makes one. The arguments' types are checked at the
// call, and so is the length of open_namespace's id. Id texts are parsed here into the core's
// types; one that does not parse, a read namespace id of the wrong length, and what only the
// core can judge (tickets, secrets) fail the awaitable with MeshError, a closed node first.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/python/docs/internal.h"
#include "bindings/python/docs/texts.h"
#include "bindings/python/glue/args.h"
#include "bindings/python/glue/bridge.h"
#include "bindings/python/glue/error.h"
#include "bindings/python/node/node.h"
#include "core/src/lib/node/service_clients.h"

namespace vorel::py {
namespace {

using docs_service::CoreDoc;
using docs_service::CoreDocsClient;
using docs_service::DocAndEvents;
using runtime::Task;

// --- Results -------------------------------------------------------------------------------------

PyObject* to_py(const docs::AuthorId& author) { return new_str(id_text(author)); }
PyObject* to_py(const CoreDoc& doc) { return new_doc_handle(doc); }
PyObject* to_py(const std::optional<CoreDoc>& doc) {
  if (!doc) Py_RETURN_NONE;
  return new_doc_handle(*doc);
}
PyObject* to_py(const DocAndEvents& joined) {
  Ref doc = Ref::steal(new_doc_handle(joined.first));
  Ref events = Ref::steal(doc ? new_doc_event_receiver(joined.second) : nullptr);
  return events ? PyTuple_Pack(2, doc.get(), events.get()) : nullptr;
}

// The operation holds its own copy of the client, so the task outlives a DocsClient that Python
// drops while it runs. Dropped unbuilt (a cancelled future), the builder takes the document or
// the subscription with it.
template <typename T, typename... Params, typename... Args>
Task<PyBuilder> run(CoreDocsClient client,
                    Task<Result<T>> (CoreDocsClient::*method)(Params...) const, Args... args) {
  Result<T> result = co_await (client.*method)(std::move(args)...);
  if (!result) co_return mesh_error_result(std::move(result.error()));
  co_return [value = std::move(*result)]() { return to_py(value); };
}

const CoreDocsClient& client_of(PyObject* self) { return unbox<CoreDocsClient>(self); }

template <typename Out, typename... Params, typename... Args>
PyObject* start(PyObject* self, Task<Out> (CoreDocsClient::*method)(Params...) const,
                Args&&... args) {
  return to_awaitable(run(client_of(self), method, std::forward<Args>(args)...));
}

// --- Methods -------------------------------------------------------------------------------------

PyObject* create(PyObject* self, PyObject*) {
  return barrier([&] { return start(self, &CoreDocsClient::create); });
}
PyObject* create_author(PyObject* self, PyObject*) {
  return barrier([&] { return start(self, &CoreDocsClient::create_author); });
}

// (ticket_str): the ticket text, passed on as it is.
PyObject* ticket_call(const char* function, PyObject* self, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames,
                      auto(CoreDocsClient::*method)(std::string) const) {
  return with_text_argument(function, "ticket_str", args, nargs, kwnames, [&](std::string text) {
    return start(self, method, std::move(text));
  });
}

PyObject* join(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return ticket_call("join", self, a, n, k, &CoreDocsClient::join);
}
PyObject* join_and_subscribe(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return ticket_call("join_and_subscribe", self, a, n, k, &CoreDocsClient::join_and_subscribe);
}
PyObject* open_namespace_hex(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return with_text_argument("open_namespace_hex", "namespace_id_hex", a, n, k,
                            [&](std::string text) -> PyObject* {
                              auto ns = parse_namespace_hex(text);
                              if (!ns) return refuse_when_awaited(client_of(self), ns.error());
                              return start(self, &CoreDocsClient::open, *ns);
                            });
}

PyObject* join_and_subscribe_namespace(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[2];
    if (!parse_args("join_and_subscribe_namespace", {"namespace_id_hex", "peer_node_id_hex"}, 2,
                    args, nargs, kwnames, argv)) {
      return nullptr;
    }
    auto namespace_hex = to_string(argv[0], "namespace_id_hex");
    if (!namespace_hex) return nullptr;
    auto peer_hex = to_string(argv[1], "peer_node_id_hex");
    if (!peer_hex) return nullptr;
    auto ns = parse_namespace_hex(*namespace_hex);
    if (!ns) return refuse_when_awaited(client_of(self), ns.error());
    auto peer = net::parse_endpoint_id(*peer_hex);
    if (!peer) return refuse_when_awaited(client_of(self), peer.error());
    return start(self, &CoreDocsClient::join_and_subscribe_namespace, *ns, *peer);
  });
}

// A wrong length raises ValueError at the call here, where open_or_import_read_namespace fails
// its awaitable: each as it always did.
PyObject* open_namespace(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[1];
    if (!parse_args("open_namespace", {"namespace_id"}, 1, args, nargs, kwnames, argv)) {
      return nullptr;
    }
    auto id = to_bytes(argv[0], "namespace_id");
    if (!id) return nullptr;
    auto ns = namespace_id_of(id->span());
    if (!ns) return raise(PyExc_ValueError, ns.error().message());
    return start(self, &CoreDocsClient::open, *ns);
  });
}

PyObject* open_or_import_read_namespace(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[1];
    if (!parse_args("open_or_import_read_namespace", {"namespace_id"}, 1, args, nargs, kwnames,
                    argv)) {
      return nullptr;
    }
    auto id = to_bytes(argv[0], "namespace_id");
    if (!id) return nullptr;
    auto ns = namespace_id_of(id->span());
    if (!ns) return refuse_when_awaited(client_of(self), ns.error());
    return start(self, &CoreDocsClient::open_or_import_read, *ns);
  });
}

// The secret's length is the core's to judge: it wipes the secret, whatever its length.
PyObject* open_or_import_write_namespace(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[1];
    if (!parse_args("open_or_import_write_namespace", {"namespace_secret"}, 1, args, nargs,
                    kwnames, argv)) {
      return nullptr;
    }
    auto secret = to_bytes(argv[0], "namespace_secret");
    if (!secret) return nullptr;
    return start(self, &CoreDocsClient::open_or_import_write, secret->to_vector());
  });
}

constexpr int kArgs = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef client_methods[] = {
    {"create", create, METH_NOARGS,
     "create($self, /)\n--\n\nCreate a new document, returns a DocHandle."},
    {"create_author", create_author, METH_NOARGS,
     "create_author($self, /)\n--\n\nCreate a new author, returns the author ID as hex string."},
    {"join", reinterpret_cast<PyCFunction>(join), kArgs,
     "join($self, ticket_str)\n--\n\n"
     "Join a document from a ticket string, returns a DocHandle."},
    {"join_and_subscribe", reinterpret_cast<PyCFunction>(join_and_subscribe), kArgs,
     "join_and_subscribe($self, ticket_str)\n--\n\n"
     "Join a document and subscribe to live events atomically.\n"
     "Returns a (DocHandle, DocEventReceiver) tuple."},
    {"join_and_subscribe_namespace", reinterpret_cast<PyCFunction>(join_and_subscribe_namespace),
     kArgs,
     "join_and_subscribe_namespace($self, namespace_id_hex, peer_node_id_hex)\n--\n\n"
     "Join a doc by namespace ID (hex) and subscribe to events.\n"
     "\n"
     "Use this instead of ``join_and_subscribe`` when you already know the\n"
     "peer address (e.g., after consumer admission) and only have the\n"
     "namespace ID, not a full ``DocTicket`` string."},
    {"open_namespace", reinterpret_cast<PyCFunction>(open_namespace), kArgs,
     "open_namespace($self, namespace_id)\n--\n\n"
     "Reopen an existing local namespace by public namespace id bytes.\n"
     "Returns None if the namespace is not present locally."},
    {"open_namespace_hex", reinterpret_cast<PyCFunction>(open_namespace_hex), kArgs,
     "open_namespace_hex($self, namespace_id_hex)\n--\n\n"
     "Reopen an existing local namespace by public namespace id hex.\n"
     "Returns None if the namespace is not present locally."},
    {"open_or_import_read_namespace", reinterpret_cast<PyCFunction>(open_or_import_read_namespace),
     kArgs,
     "open_or_import_read_namespace($self, namespace_id)\n--\n\n"
     "Open-or-import a read-only namespace by public namespace id bytes."},
    {"open_or_import_write_namespace",
     reinterpret_cast<PyCFunction>(open_or_import_write_namespace), kArgs,
     "open_or_import_write_namespace($self, namespace_secret)\n--\n\n"
     "Open-or-import a writable namespace by namespace secret bytes."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot client_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<CoreDocsClient>)},
    {Py_tp_methods, client_methods},
    {Py_tp_doc,
     const_cast<char*>("A node's document engine: creates, joins, opens and imports documents.")},
    {0, nullptr},
};

PyType_Spec client_spec = {"vorel.DocsClient", sizeof(Box<CoreDocsClient>), 0, kDocObjectFlags,
                           client_slots};
TypeCell client_type(&client_spec);

PyObject* docs_client(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[1];
    if (!parse_args("docs_client", {"node"}, 1, args, nargs, kwnames, argv)) return nullptr;
    const node::CoreNode* node = mesh_node_arg(argv[0], "node");
    if (node == nullptr) return nullptr;
    PyTypeObject* type = client_type.get();
    return type ? box(type, node::docs_client(*node)) : nullptr;
  });
}

}  // namespace

PyMethodDef docs_client_def = {"docs_client", reinterpret_cast<PyCFunction>(docs_client),
                               METH_FASTCALL | METH_KEYWORDS,
                               "docs_client(node)\n--\n\nExtract a DocsClient from an MeshNode."};

int add_docs_client_class(PyObject* module) { return client_type.add_to(module); }

}  // namespace vorel::py
