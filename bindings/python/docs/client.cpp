// DocsClient: creating, joining, opening and importing documents over the node's document
// engine, and `docs_client(node)`, which makes one. The arguments' types are checked at the
// call, and so is the length of open_namespace's id. Id texts are parsed here into the core's
// types (glue/parsed.h); one that does not parse, a read namespace id of the wrong length, and
// what only the core can judge (tickets, secrets) fail the awaitable with MeshError, a closed
// node first.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/python/docs/internal.h"
#include "bindings/python/docs/texts.h"
#include "bindings/python/glue/bridge.h"
#include "bindings/python/glue/error.h"
#include "bindings/python/glue/method.h"
#include "bindings/python/glue/parsed.h"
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

// Starts `method` with `args`; the first argument that did not parse fails the awaitable
// instead, after the node's closed check.
template <typename Out, typename... Params, typename... Args>
PyObject* start(const CoreDocsClient& client, Task<Out> (CoreDocsClient::*method)(Params...) const,
                Args&&... args) {
  if (const Error* refusal = first_refusal(args...)) return refuse_when_awaited(client, *refusal);
  return to_awaitable(run(client, method, parsed_value(std::forward<Args>(args))...));
}

// --- Arguments -----------------------------------------------------------------------------------

// `namespace_id_hex`, `peer_node_id_hex` (str) and `namespace_id` (bytes), parsed at the call.
using NamespaceHexText = Parsed<std::string, &parse_namespace_hex>;
using NodeIdText = Parsed<std::string, &net::parse_endpoint_id>;
using NamespaceIdBytes = Parsed<std::vector<uint8_t>, &namespace_id_of>;

// --- Methods -------------------------------------------------------------------------------------

PyObject* create(const CoreDocsClient& client) { return start(client, &CoreDocsClient::create); }
PyObject* create_author(const CoreDocsClient& client) {
  return start(client, &CoreDocsClient::create_author);
}

// `Method` of a ticket text, passed on as it is.
template <auto Method>
PyObject* with_ticket(const CoreDocsClient& client, std::string ticket_str) {
  return start(client, Method, std::move(ticket_str));
}

PyObject* join_and_subscribe_namespace(const CoreDocsClient& client, NamespaceHexText namespace_id,
                                       NodeIdText peer) {
  return start(client, &CoreDocsClient::join_and_subscribe_namespace, std::move(namespace_id),
               std::move(peer));
}

// A wrong length raises ValueError at the call here, where open_or_import_read_namespace fails
// its awaitable: each as it always did.
PyObject* open_namespace(const CoreDocsClient& client, NamespaceIdBytes namespace_id) {
  if (!namespace_id) return raise(PyExc_ValueError, namespace_id.error().message());
  return start(client, &CoreDocsClient::open, *namespace_id);
}
PyObject* open_namespace_hex(const CoreDocsClient& client, NamespaceHexText namespace_id) {
  return start(client, &CoreDocsClient::open, std::move(namespace_id));
}
PyObject* open_or_import_read_namespace(const CoreDocsClient& client,
                                        NamespaceIdBytes namespace_id) {
  return start(client, &CoreDocsClient::open_or_import_read, std::move(namespace_id));
}

// The secret's length is the core's to judge: it wipes the secret, whatever its length.
PyObject* open_or_import_write_namespace(const CoreDocsClient& client,
                                         std::vector<uint8_t> namespace_secret) {
  return start(client, &CoreDocsClient::open_or_import_write, std::move(namespace_secret));
}

PyMethodDef client_methods[] = {
    method<"create(/)", create>("Create a new document, returns a DocHandle."),
    method<"create_author(/)", create_author>(
        "Create a new author, returns the author ID as hex string."),
    method<"join(ticket_str)", with_ticket<&CoreDocsClient::join>>(
        "Join a document from a ticket string, returns a DocHandle."),
    method<"join_and_subscribe(ticket_str)", with_ticket<&CoreDocsClient::join_and_subscribe>>(
        "Join a document and subscribe to live events atomically.\n"
        "Returns a (DocHandle, DocEventReceiver) tuple."),
    method<"join_and_subscribe_namespace(namespace_id_hex, peer_node_id_hex)",
           join_and_subscribe_namespace>(
        "Join a doc by namespace ID (hex) and subscribe to events.\n"
        "\n"
        "Use this instead of ``join_and_subscribe`` when you already know the\n"
        "peer address (e.g., after consumer admission) and only have the\n"
        "namespace ID, not a full ``DocTicket`` string."),
    method<"open_namespace(namespace_id)", open_namespace>(
        "Reopen an existing local namespace by public namespace id bytes.\n"
        "Returns None if the namespace is not present locally."),
    method<"open_namespace_hex(namespace_id_hex)", open_namespace_hex>(
        "Reopen an existing local namespace by public namespace id hex.\n"
        "Returns None if the namespace is not present locally."),
    method<"open_or_import_read_namespace(namespace_id)", open_or_import_read_namespace>(
        "Open-or-import a read-only namespace by public namespace id bytes."),
    method<"open_or_import_write_namespace(namespace_secret)", open_or_import_write_namespace>(
        "Open-or-import a writable namespace by namespace secret bytes."),
    kEndOfMethods,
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

PyObject* docs_client(Instance<node::CoreNode> node) {
  PyTypeObject* type = client_type.get();
  return type ? box(type, node::docs_client(*node)) : nullptr;
}

}  // namespace

PyMethodDef docs_client_def =
    function<"docs_client(node)", docs_client>("Extract a DocsClient from an MeshNode.");

int add_docs_client_class(PyObject* module) { return client_type.add_to(module); }

}  // namespace vorel::py
