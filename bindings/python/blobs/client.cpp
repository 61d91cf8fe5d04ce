// BlobsClient: the node's blob store and downloader, and `blobs_client(node)`, which makes one.
// Arguments' types are checked at the call; hash and node id texts are parsed here into the
// core's types, and a text that does not parse fails the awaitable (or raises, for the tickets)
// with MeshError after the node's closed check, as every failure of the core does.
#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/python/blobs/internal.h"
#include "bindings/python/blobs/texts.h"
#include "bindings/python/glue/args.h"
#include "bindings/python/glue/bridge.h"
#include "bindings/python/glue/error.h"
#include "bindings/python/node/node.h"
#include "core/src/lib/node/service_clients.h"
#include "platform/net/identity.h"

namespace vorel::py {
namespace {

using blob_service::CoreBlobsClient;
using blob_service::NamedBytes;
using runtime::Task;

// --- Results -------------------------------------------------------------------------------------

// Every overload for a single value comes before the templates over containers, which find them
// by ordinary lookup.
PyObject* to_py(const blobs::Hash& hash) { return new_str(hash_text(hash)); }
PyObject* to_py(const std::vector<uint8_t>& bytes) { return to_py_bytes(bytes); }
PyObject* to_py(uint64_t value) { return PyLong_FromUnsignedLongLong(value); }
PyObject* to_py(bool value) { return PyBool_FromLong(value); }
PyObject* to_py(const blob_service::CoreTagInfo& info) { return new_tag_info(info); }
PyObject* to_py(const blob_service::CoreBlobStatus& status) { return new_blob_status(status); }
PyObject* to_py(const blob_service::CoreObserveResult& result) {
  return new_observe_result(result);
}
PyObject* to_py(const blob_service::CoreLocalInfo& info) { return new_local_info(info); }

PyObject* to_py(const blob_service::CoreCollectionEntry& entry) {
  Ref name = Ref::steal(new_str(entry.name));
  Ref hash = Ref::steal(name ? to_py(entry.hash) : nullptr);
  Ref size = Ref::steal(hash ? PyLong_FromUnsignedLongLong(entry.size) : nullptr);
  return size ? PyTuple_Pack(3, name.get(), hash.get(), size.get()) : nullptr;
}

PyObject* to_py(const NamedBytes& entry) {
  Ref name = Ref::steal(new_str(entry.first));
  Ref data = Ref::steal(name ? to_py_bytes(entry.second) : nullptr);
  return data ? PyTuple_Pack(2, name.get(), data.get()) : nullptr;
}

template <typename T>
PyObject* to_py(const std::optional<T>& value) {
  if (!value) Py_RETURN_NONE;
  return to_py(*value);
}

template <typename T>
PyObject* to_py(const std::vector<T>& items) {
  Ref list = Ref::steal(PyList_New(Py_ssize_t(items.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* item = to_py(items[i]);
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), Py_ssize_t(i), item);  // steals `item`
  }
  return list.release();
}

template <typename T>
PyBuilder to_builder(Result<T> result) {
  if (!result) return mesh_error_result(std::move(result.error()));
  if constexpr (std::is_void_v<T>) {
    return none_result();
  } else {
    return [value = std::move(*result)]() { return to_py(value); };
  }
}

// The operation holds its own copy of the client, so the task outlives a BlobsClient that
// Python drops while it runs.
template <typename Out, typename... Params, typename... Args>
Task<PyBuilder> run(CoreBlobsClient client, Task<Out> (CoreBlobsClient::*method)(Params...) const,
                    Args... args) {
  co_return to_builder(co_await (client.*method)(std::move(args)...));
}

const CoreBlobsClient& client_of(PyObject* self) { return unbox<CoreBlobsClient>(self); }

template <typename Out, typename... Params, typename... Args>
PyObject* start(PyObject* self, Task<Out> (CoreBlobsClient::*method)(Params...) const,
                Args&&... args) {
  return to_awaitable(run(client_of(self), method, std::forward<Args>(args)...));
}

// An argument text that did not parse, reported when awaited as the core reported it when it
// parsed the texts itself: "node is closed" first, then the parser's message.
Task<PyBuilder> refuse(CoreBlobsClient client, Error refusal) {
  if (Status open = client.check_open(); !open) co_return mesh_error_result(open.error());
  co_return mesh_error_result(std::move(refusal));
}

PyObject* refuse_when_awaited(PyObject* self, Error refusal) {
  return to_awaitable(refuse(client_of(self), std::move(refusal)));
}

// --- Arguments -----------------------------------------------------------------------------------

// The N arguments named `names`, all text.
template <size_t N>
std::optional<std::array<std::string, N>> text_args(const char* function,
                                                    std::initializer_list<const char*> names,
                                                    PyObject* const* args, Py_ssize_t nargs,
                                                    PyObject* kwnames) {
  PyObject* argv[N];
  if (!parse_args(function, names, N, args, nargs, kwnames, argv)) return std::nullopt;
  std::array<std::string, N> texts;
  size_t i = 0;
  for (const char* name : names) {
    auto text = to_string(argv[i], name);
    if (!text) return std::nullopt;
    texts[i++] = std::move(*text);
  }
  return texts;
}

// A method whose arguments are all text and map one to one onto the core operation's.
template <size_t N, typename Out, typename... Params>
PyObject* text_call(const char* function, std::initializer_list<const char*> names, PyObject* self,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    Task<Out> (CoreBlobsClient::*method)(Params...) const) {
  return barrier([&]() -> PyObject* {
    auto texts = text_args<N>(function, names, args, nargs, kwnames);
    if (!texts) return nullptr;
    return std::apply([&](auto&... text) { return start(self, method, std::move(text)...); },
                      *texts);
  });
}

// A str or os.PathLike naming a file.
std::optional<std::string> path_arg(PyObject* value) {
  Ref path = Ref::steal(PyOS_FSPath(value));
  if (!path) {
    PyErr_Clear();
    raise_wrong_type(value, "path", "str or os.PathLike");
    return std::nullopt;
  }
  return to_string(path.get(), "path");
}

// A list (or tuple) of (name: str, data: bytes) tuples.
std::optional<std::vector<NamedBytes>> entries_arg(PyObject* value) {
  constexpr const char* kExpected = "a list of (str, bytes) tuples";
  if (!PyList_Check(value) && !PyTuple_Check(value)) {
    raise_wrong_type(value, "entries", kExpected);
    return std::nullopt;
  }
  std::vector<NamedBytes> entries;
  const Py_ssize_t size = PySequence_Size(value);
  for (Py_ssize_t i = 0; i < size; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(value, i));
    if (!item) return std::nullopt;
    if (!PyTuple_Check(item.get()) || PyTuple_Size(item.get()) != 2) {
      raise_wrong_type(item.get(), "entries", kExpected);
      return std::nullopt;
    }
    auto name = to_string(PyTuple_GetItem(item.get(), 0), "entries");
    if (!name) return std::nullopt;
    auto data = to_bytes(PyTuple_GetItem(item.get(), 1), "entries");
    if (!data) return std::nullopt;
    entries.emplace_back(std::move(*name), data->to_vector());
  }
  return entries;
}

// (hash_hex): one hash, parsed here.
PyObject* hash_call(const char* function, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, auto (CoreBlobsClient::*method)(blobs::Hash) const) {
  return barrier([&]() -> PyObject* {
    auto texts = text_args<1>(function, {"hash_hex"}, args, nargs, kwnames);
    if (!texts) return nullptr;
    auto hash = blobs::parse_hash((*texts)[0]);
    if (!hash) return refuse_when_awaited(self, std::move(hash.error()));
    return start(self, method, *hash);
  });
}

// --- Methods -------------------------------------------------------------------------------------

PyObject* add_bytes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[1];
    if (!parse_args("add_bytes", {"data"}, 1, args, nargs, kwnames, argv)) return nullptr;
    auto data = to_bytes(argv[0], "data");
    if (!data) return nullptr;
    return start(self, &CoreBlobsClient::add_bytes, data->to_vector());
  });
}

PyObject* add_path(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[1];
    if (!parse_args("add_path", {"path"}, 1, args, nargs, kwnames, argv)) return nullptr;
    auto path = path_arg(argv[0]);
    if (!path) return nullptr;
    return start(self, &CoreBlobsClient::add_path, std::move(*path));
  });
}

PyObject* add_path_with_named_tag(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[2];
    if (!parse_args("add_path_with_named_tag", {"path", "tag_name"}, 2, args, nargs, kwnames,
                    argv)) {
      return nullptr;
    }
    auto path = path_arg(argv[0]);
    if (!path) return nullptr;
    auto tag_name = to_string(argv[1], "tag_name");
    if (!tag_name) return nullptr;
    return start(self, &CoreBlobsClient::add_path_with_named_tag, std::move(*path),
                 std::move(*tag_name));
  });
}

PyObject* add_bytes_as_collection(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[2];
    if (!parse_args("add_bytes_as_collection", {"name", "data"}, 2, args, nargs, kwnames, argv)) {
      return nullptr;
    }
    auto name = to_string(argv[0], "name");
    if (!name) return nullptr;
    auto data = to_bytes(argv[1], "data");
    if (!data) return nullptr;
    return start(self, &CoreBlobsClient::add_bytes_as_collection, std::move(*name),
                 data->to_vector());
  });
}

PyObject* add_collection(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[1];
    if (!parse_args("add_collection", {"entries"}, 1, args, nargs, kwnames, argv)) return nullptr;
    auto entries = entries_arg(argv[0]);
    if (!entries) return nullptr;
    return start(self, &CoreBlobsClient::add_collection, std::move(*entries));
  });
}

// The tickets are made at the call: they need nothing but the node's address. A closed node is
// reported before a hash text that does not parse.
PyObject* ticket_call(const char* function, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames,
                      Result<std::string> (CoreBlobsClient::*create)(const blobs::Hash&) const) {
  return barrier([&]() -> PyObject* {
    auto texts = text_args<1>(function, {"hash_hex"}, args, nargs, kwnames);
    if (!texts) return nullptr;
    const CoreBlobsClient& client = client_of(self);
    if (Status open = client.check_open(); !open) return err_to_py(open.error());
    auto hash = blobs::parse_hash((*texts)[0]);
    if (!hash) return err_to_py(hash.error());
    auto ticket = (client.*create)(*hash);
    if (!ticket) return err_to_py(ticket.error());
    return new_str(*ticket);
  });
}

PyObject* create_ticket(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return ticket_call("create_ticket", self, a, n, k, &CoreBlobsClient::create_ticket);
}
PyObject* create_collection_ticket(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return ticket_call("create_collection_ticket", self, a, n, k,
                     &CoreBlobsClient::create_collection_ticket);
}

PyObject* read_to_bytes(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return hash_call("read_to_bytes", self, a, n, k, &CoreBlobsClient::read_to_bytes);
}
PyObject* list_collection(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return hash_call("list_collection", self, a, n, k, &CoreBlobsClient::list_collection);
}
PyObject* download_blob(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return text_call<1>("download_blob", {"ticket_str"}, self, a, n, k,
                      &CoreBlobsClient::download_blob);
}
PyObject* download_hash(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return barrier([&]() -> PyObject* {
    auto texts = text_args<3>("download_hash", {"hash_hex", "node_id_hex", "format"}, a, n, k);
    if (!texts) return nullptr;
    auto& [hash_hex, node_id_hex, format] = *texts;
    auto hash = blobs::parse_hash(hash_hex);
    if (!hash) return refuse_when_awaited(self, std::move(hash.error()));
    auto provider = net::parse_endpoint_id(node_id_hex);
    if (!provider) return refuse_when_awaited(self, std::move(provider.error()));
    return start(self, &CoreBlobsClient::download_hash, *hash, *provider,
                 format_from_text(format));
  });
}
PyObject* download_collection_hash(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return barrier([&]() -> PyObject* {
    auto texts = text_args<2>("download_collection_hash", {"hash_hex", "node_id_hex"}, a, n, k);
    if (!texts) return nullptr;
    auto& [hash_hex, node_id_hex] = *texts;
    auto hash = blobs::parse_hash(hash_hex);
    if (!hash) return refuse_when_awaited(self, std::move(hash.error()));
    auto provider = net::parse_endpoint_id(node_id_hex);
    if (!provider) return refuse_when_awaited(self, std::move(provider.error()));
    return start(self, &CoreBlobsClient::download_collection_hash, *hash, *provider);
  });
}
PyObject* tag_set(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return barrier([&]() -> PyObject* {
    auto texts = text_args<3>("tag_set", {"name", "hash_hex", "format"}, a, n, k);
    if (!texts) return nullptr;
    auto& [name, hash_hex, format] = *texts;
    auto hash = blobs::parse_hash(hash_hex);
    if (!hash) return refuse_when_awaited(self, std::move(hash.error()));
    return start(self, &CoreBlobsClient::tag_set, std::move(name), *hash, format_from_text(format));
  });
}
PyObject* tag_get(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return text_call<1>("tag_get", {"name"}, self, a, n, k, &CoreBlobsClient::tag_get);
}
PyObject* tag_delete(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return text_call<1>("tag_delete", {"name"}, self, a, n, k, &CoreBlobsClient::tag_delete);
}
PyObject* tag_delete_prefix(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return text_call<1>("tag_delete_prefix", {"prefix"}, self, a, n, k,
                      &CoreBlobsClient::tag_delete_prefix);
}
PyObject* tag_list_prefix(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return text_call<1>("tag_list_prefix", {"prefix"}, self, a, n, k,
                      &CoreBlobsClient::tag_list_prefix);
}
PyObject* blob_status(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return hash_call("blob_status", self, a, n, k, &CoreBlobsClient::blob_status);
}
PyObject* blob_has(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return hash_call("blob_has", self, a, n, k, &CoreBlobsClient::blob_has);
}
PyObject* blob_observe_snapshot(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return hash_call("blob_observe_snapshot", self, a, n, k, &CoreBlobsClient::blob_observe_snapshot);
}
PyObject* blob_observe_complete(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return hash_call("blob_observe_complete", self, a, n, k, &CoreBlobsClient::blob_observe_complete);
}
PyObject* blob_local_info(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return hash_call("blob_local_info", self, a, n, k, &CoreBlobsClient::blob_local_info);
}

PyObject* tag_list(PyObject* self, PyObject*) {
  return barrier([&] { return start(self, &CoreBlobsClient::tag_list); });
}
PyObject* tag_list_hash_seq(PyObject* self, PyObject*) {
  return barrier([&] { return start(self, &CoreBlobsClient::tag_list_hash_seq); });
}

constexpr int kArgs = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef client_methods[] = {
    {"add_bytes", reinterpret_cast<PyCFunction>(add_bytes), kArgs,
     "add_bytes($self, data)\n--\n\nStore bytes as a blob and return its hash."},
    {"add_path", reinterpret_cast<PyCFunction>(add_path), kArgs,
     "add_path($self, path)\n--\n\nImport a file (copied into the store) and return its hash."},
    {"add_path_with_named_tag", reinterpret_cast<PyCFunction>(add_path_with_named_tag), kArgs,
     "add_path_with_named_tag($self, path, tag_name)\n--\n\n"
     "Import a file, tag it with `tag_name` and return its hash."},
    {"read_to_bytes", reinterpret_cast<PyCFunction>(read_to_bytes), kArgs,
     "read_to_bytes($self, hash_hex)\n--\n\nRead a whole stored blob."},
    {"create_ticket", reinterpret_cast<PyCFunction>(create_ticket), kArgs,
     "create_ticket($self, hash_hex)\n--\n\nCreate a ticket for a raw blob held by this node."},
    {"create_collection_ticket", reinterpret_cast<PyCFunction>(create_collection_ticket), kArgs,
     "create_collection_ticket($self, hash_hex)\n--\n\n"
     "Create a ticket for a collection held by this node."},
    {"add_bytes_as_collection", reinterpret_cast<PyCFunction>(add_bytes_as_collection), kArgs,
     "add_bytes_as_collection($self, name, data)\n--\n\n"
     "Store one named entry as a collection and return the collection's hash."},
    {"add_collection", reinterpret_cast<PyCFunction>(add_collection), kArgs,
     "add_collection($self, entries)\n--\n\n"
     "Store (name, data) entries as a collection and return its hash."},
    {"list_collection", reinterpret_cast<PyCFunction>(list_collection), kArgs,
     "list_collection($self, hash_hex)\n--\n\n"
     "List a collection's entries as (name, hash, size) tuples."},
    {"download_blob", reinterpret_cast<PyCFunction>(download_blob), kArgs,
     "download_blob($self, ticket_str)\n--\n\n"
     "Download what a blob ticket names and return its content."},
    {"download_hash", reinterpret_cast<PyCFunction>(download_hash), kArgs,
     "download_hash($self, hash_hex, node_id_hex, format)\n--\n\n"
     "Download a blob (or a collection's content) from one node."},
    {"download_collection_hash", reinterpret_cast<PyCFunction>(download_collection_hash), kArgs,
     "download_collection_hash($self, hash_hex, node_id_hex)\n--\n\n"
     "Download a collection from one node as (name, bytes) entries."},
    {"tag_set", reinterpret_cast<PyCFunction>(tag_set), kArgs,
     "tag_set($self, name, hash_hex, format)\n--\n\nSet a tag to (hash, format)."},
    {"tag_get", reinterpret_cast<PyCFunction>(tag_get), kArgs,
     "tag_get($self, name)\n--\n\nGet the tag with exactly this name, or None."},
    {"tag_delete", reinterpret_cast<PyCFunction>(tag_delete), kArgs,
     "tag_delete($self, name)\n--\n\nDelete a tag; returns how many were removed."},
    {"tag_delete_prefix", reinterpret_cast<PyCFunction>(tag_delete_prefix), kArgs,
     "tag_delete_prefix($self, prefix)\n--\n\n"
     "Delete every tag starting with `prefix`; returns how many were removed."},
    {"tag_list", tag_list, METH_NOARGS, "tag_list($self, /)\n--\n\nList all tags."},
    {"tag_list_prefix", reinterpret_cast<PyCFunction>(tag_list_prefix), kArgs,
     "tag_list_prefix($self, prefix)\n--\n\nList the tags starting with `prefix`."},
    {"tag_list_hash_seq", tag_list_hash_seq, METH_NOARGS,
     "tag_list_hash_seq($self, /)\n--\n\nList the tags of collections (hash sequences)."},
    {"blob_status", reinterpret_cast<PyCFunction>(blob_status), kArgs,
     "blob_status($self, hash_hex)\n--\n\nStatus of a blob in the local store."},
    {"blob_has", reinterpret_cast<PyCFunction>(blob_has), kArgs,
     "blob_has($self, hash_hex)\n--\n\nWhether the blob is complete locally."},
    {"blob_observe_snapshot", reinterpret_cast<PyCFunction>(blob_observe_snapshot), kArgs,
     "blob_observe_snapshot($self, hash_hex)\n--\n\n"
     "The blob's current state: completeness and size."},
    {"blob_observe_complete", reinterpret_cast<PyCFunction>(blob_observe_complete), kArgs,
     "blob_observe_complete($self, hash_hex)\n--\n\nWait until the blob is complete locally."},
    {"blob_local_info", reinterpret_cast<PyCFunction>(blob_local_info), kArgs,
     "blob_local_info($self, hash_hex)\n--\n\nHow much of the blob is stored locally."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot client_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<CoreBlobsClient>)},
    {Py_tp_methods, client_methods},
    {Py_tp_doc, const_cast<char*>("A node's blob store: add, read, tag, observe and download.")},
    {0, nullptr},
};

PyType_Spec client_spec = {"vorel.BlobsClient", sizeof(Box<CoreBlobsClient>), 0, kBlobObjectFlags,
                           client_slots};
TypeCell client_type(&client_spec);

PyObject* blobs_client(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[1];
    if (!parse_args("blobs_client", {"node"}, 1, args, nargs, kwnames, argv)) return nullptr;
    const node::CoreNode* node = mesh_node_arg(argv[0], "node");
    if (node == nullptr) return nullptr;
    PyTypeObject* type = client_type.get();
    return type ? box(type, node::blobs_client(*node)) : nullptr;
  });
}

}  // namespace

PyMethodDef blobs_client_def = {
    "blobs_client", reinterpret_cast<PyCFunction>(blobs_client), METH_FASTCALL | METH_KEYWORDS,
    "blobs_client(node)\n--\n\nReturn a BlobsClient over the node's blob store."};

int add_blobs_client_class(PyObject* module) { return client_type.add_to(module); }

}  // namespace vorel::py
