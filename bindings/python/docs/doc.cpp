// DocHandle: one document's writes, reads, queries, sharing, sync and download policy. The
// arguments' types are checked at the call, and so is the policy mode. Author ids, hashes, peers
// and share modes are parsed here into the core's types; a text that does not parse fails the
// awaitable with MeshError, a closed node first, as the core's own failures do.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/python/docs/internal.h"
#include "bindings/python/docs/texts.h"
#include "bindings/python/glue/args.h"
#include "bindings/python/glue/bridge.h"
#include "bindings/python/glue/error.h"
#include "platform/blobs/hash_text.h"

namespace vorel::py {
namespace {

using docs_service::Bytes;
using docs_service::CoreDoc;
using docs_service::CoreDocEntry;
using docs_service::CoreDocEventReceiver;
using docs_service::CoreDownloadPolicy;
using runtime::Task;

// --- Results -------------------------------------------------------------------------------------

// Every overload for a single value comes before the templates over containers, which find them
// by ordinary lookup.
PyObject* to_py(const std::string& text) { return new_str(text); }
PyObject* to_py(const docs::Hash& hash) { return new_str(id_text(hash)); }
PyObject* to_py(const Bytes& bytes) { return to_py_bytes(bytes); }
PyObject* to_py(uint64_t value) { return PyLong_FromUnsignedLongLong(value); }
PyObject* to_py(const CoreDocEntry& entry) { return new_doc_entry(entry); }
PyObject* to_py(const CoreDocEventReceiver& receiver) { return new_doc_event_receiver(receiver); }
PyObject* to_py(const CoreDownloadPolicy& policy) { return new_download_policy(policy); }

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

// The operation holds its own copy of the document, so the task outlives a DocHandle that
// Python drops while it runs.
template <typename Out, typename... Params, typename... Args>
Task<PyBuilder> run(CoreDoc doc, Task<Out> (CoreDoc::*method)(Params...) const, Args... args) {
  co_return to_builder(co_await (doc.*method)(std::move(args)...));
}

const CoreDoc& doc_of(PyObject* self) { return unbox<CoreDoc>(self); }

template <typename Out, typename... Params, typename... Args>
PyObject* start(PyObject* self, Task<Out> (CoreDoc::*method)(Params...) const, Args&&... args) {
  return to_awaitable(run(doc_of(self), method, std::forward<Args>(args)...));
}

// --- Arguments -----------------------------------------------------------------------------------

// `limit`: absent or None for no limit, else an unsigned 64-bit int.
std::optional<std::optional<uint64_t>> limit_arg(PyObject* value) {
  if (value == nullptr || value == Py_None) return std::optional<uint64_t>();
  auto limit = to_u64(value, "limit");
  if (!limit) return std::nullopt;
  return std::optional<uint64_t>(*limit);
}

// A list (or tuple) of bytes-likes.
std::optional<std::vector<Bytes>> bytes_list_arg(PyObject* value, const char* argument) {
  if (!PyList_Check(value) && !PyTuple_Check(value)) {
    raise_wrong_type(value, argument, "a list of bytes");
    return std::nullopt;
  }
  const Py_ssize_t size = PySequence_Size(value);
  std::vector<Bytes> result;
  result.reserve(size_t(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(value, i));
    if (!item) return std::nullopt;
    auto bytes = to_bytes(item.get(), argument);
    if (!bytes) return std::nullopt;
    result.push_back(bytes->to_vector());
  }
  return result;
}

// --- Methods -------------------------------------------------------------------------------------

PyObject* doc_id(PyObject* self, PyObject*) {
  return barrier([&] { return new_str(id_text(doc_of(self).doc_id())); });
}

PyObject* set_bytes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[3];
    if (!parse_args("set_bytes", {"author_hex", "key", "value"}, 3, args, nargs, kwnames, argv)) {
      return nullptr;
    }
    auto author = to_string(argv[0], "author_hex");
    if (!author) return nullptr;
    auto key = to_bytes(argv[1], "key");
    if (!key) return nullptr;
    auto value = to_bytes(argv[2], "value");
    if (!value) return nullptr;
    auto author_id = parse_author(*author);
    if (!author_id) return refuse_when_awaited(doc_of(self), author_id.error());
    return start(self, &CoreDoc::set_bytes, *author_id, key->to_vector(), value->to_vector());
  });
}

// (author_hex, NAME): an author's entries under a key or a prefix.
PyObject* author_call(const char* function, const char* name, PyObject* self, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames,
                      auto(CoreDoc::*method)(docs::AuthorId, Bytes) const) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[2];
    if (!parse_args(function, {"author_hex", name}, 2, args, nargs, kwnames, argv)) {
      return nullptr;
    }
    auto author = to_string(argv[0], "author_hex");
    if (!author) return nullptr;
    auto bytes = to_bytes(argv[1], name);
    if (!bytes) return nullptr;
    auto author_id = parse_author(*author);
    if (!author_id) return refuse_when_awaited(doc_of(self), author_id.error());
    return start(self, method, *author_id, bytes->to_vector());
  });
}

PyObject* del(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return author_call("delete", "prefix", self, a, n, k, &CoreDoc::del);
}
PyObject* del_(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return author_call("del_", "prefix", self, a, n, k, &CoreDoc::del);
}
PyObject* get_exact(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return author_call("get_exact", "key", self, a, n, k, &CoreDoc::get_exact);
}

// (NAME, limit=None): a listing under a key or a prefix.
PyObject* query_call(const char* function, const char* name, PyObject* self, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames,
                     auto(CoreDoc::*method)(Bytes, std::optional<uint64_t>) const) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[2];
    if (!parse_args(function, {name, "limit"}, 1, args, nargs, kwnames, argv)) return nullptr;
    auto bytes = to_bytes(argv[0], name);
    if (!bytes) return nullptr;
    auto limit = limit_arg(argv[1]);
    if (!limit) return nullptr;
    return start(self, method, bytes->to_vector(), *limit);
  });
}

PyObject* query_key_exact(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return query_call("query_key_exact", "key", self, a, n, k, &CoreDoc::query_key_exact);
}
PyObject* query_key_prefix(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return query_call("query_key_prefix", "prefix", self, a, n, k, &CoreDoc::query_key_prefix);
}
PyObject* query_latest_prefix(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return query_call("query_latest_prefix", "prefix", self, a, n, k, &CoreDoc::query_latest_prefix);
}

PyObject* query_latest_exact(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[1];
    if (!parse_args("query_latest_exact", {"key"}, 1, args, nargs, kwnames, argv)) return nullptr;
    auto key = to_bytes(argv[0], "key");
    if (!key) return nullptr;
    return start(self, &CoreDoc::query_latest_exact, key->to_vector());
  });
}

PyObject* read_entry_content(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return with_text_argument("read_entry_content", "content_hash_hex", a, n, k,
                            [&](std::string text) -> PyObject* {
                              auto hash = blobs::parse_hash(text);
                              if (!hash) return refuse_when_awaited(doc_of(self), hash.error());
                              return start(self, &CoreDoc::read_entry_content, *hash);
                            });
}

PyObject* share_call(const char* function, bool with_addresses, PyObject* self,
                     PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[1];
    if (!parse_args(function, {"mode"}, 1, args, nargs, kwnames, argv)) return nullptr;
    auto mode = to_string(argv[0], "mode");
    if (!mode) return nullptr;
    auto kind = parse_share_mode(*mode);
    if (!kind) return refuse_when_awaited(doc_of(self), kind.error());
    return start(self, &CoreDoc::share, *kind, with_addresses);
  });
}

PyObject* share(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return share_call("share", false, self, a, n, k);
}
PyObject* share_with_addr(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return share_call("share_with_addr", true, self, a, n, k);
}

PyObject* start_sync(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[1];
    if (!parse_args("start_sync", {"peers"}, 1, args, nargs, kwnames, argv)) return nullptr;
    auto peers = to_string_list(argv[0], "peers");
    if (!peers) return nullptr;
    std::vector<net::EndpointId> ids;
    ids.reserve(peers->size());
    for (const std::string& peer : *peers) {
      auto id = net::parse_endpoint_id(peer);
      if (!id) return refuse_when_awaited(doc_of(self), id.error());  // the first that fails
      ids.push_back(*id);
    }
    return start(self, &CoreDoc::start_sync, std::move(ids));
  });
}

PyObject* set_download_policy(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[2];
    if (!parse_args("set_download_policy", {"mode", "prefixes"}, 2, args, nargs, kwnames, argv)) {
      return nullptr;
    }
    auto mode = to_string(argv[0], "mode");
    if (!mode) return nullptr;
    auto prefixes = bytes_list_arg(argv[1], "prefixes");
    if (!prefixes) return nullptr;
    // A mistyped mode is a programming error like a wrong type: it raises at the call.
    auto chosen = parse_download_mode(*mode);
    if (!chosen) return raise(PyExc_ValueError, download_mode_error(*mode));
    CoreDownloadPolicy policy{*chosen, std::move(*prefixes)};
    return start(self, &CoreDoc::set_download_policy, std::move(policy));
  });
}

PyObject* subscribe(PyObject* self, PyObject*) {
  return barrier([&] { return start(self, &CoreDoc::subscribe); });
}
PyObject* leave(PyObject* self, PyObject*) {
  return barrier([&] { return start(self, &CoreDoc::leave); });
}
PyObject* get_download_policy(PyObject* self, PyObject*) {
  return barrier([&] { return start(self, &CoreDoc::get_download_policy); });
}

constexpr int kArgs = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef doc_methods[] = {
    {"doc_id", doc_id, METH_NOARGS,
     "doc_id($self, /)\n--\n\nGet the document's namespace ID as hex string."},
    {"set_bytes", reinterpret_cast<PyCFunction>(set_bytes), kArgs,
     "set_bytes($self, author_hex, key, value)\n--\n\nSet a key to a byte value."},
    {"delete", reinterpret_cast<PyCFunction>(del), kArgs,
     "delete($self, author_hex, prefix)\n--\n\n"
     "Delete all entries for `author_hex` whose key starts with `prefix`.\n"
     "Returns the number of removed entries."},
    {"del_", reinterpret_cast<PyCFunction>(del_), kArgs,
     "del_($self, author_hex, prefix)\n--\n\n"
     "Alias of `delete` (`del` is a Python keyword)."},
    {"get_exact", reinterpret_cast<PyCFunction>(get_exact), kArgs,
     "get_exact($self, author_hex, key)\n--\n\n"
     "Get the value for an exact (author, key) pair. Returns bytes or None."},
    {"query_key_exact", reinterpret_cast<PyCFunction>(query_key_exact), kArgs,
     "query_key_exact($self, key, limit=None)\n--\n\n"
     "Query all entries for an exact key, across all authors. Entries are ordered by\n"
     "author id, not timestamp, so `limit` truncates by author and may drop the latest\n"
     "writer \xe2\x80\x94 use it only to enumerate authors. To read a key's current value, use\n"
     "`query_latest_exact`. `limit` omitted (or None) reads every author's entry."},
    {"query_key_prefix", reinterpret_cast<PyCFunction>(query_key_prefix), kArgs,
     "query_key_prefix($self, prefix, limit=None)\n--\n\n"
     "Query all entries matching a key prefix, across all authors.\n"
     "Returns a list of DocEntry with metadata. `limit` caps the result set;\n"
     "omit it (or pass None) for an unbounded listing."},
    {"query_latest_exact", reinterpret_cast<PyCFunction>(query_latest_exact), kArgs,
     "query_latest_exact($self, key)\n--\n\n"
     "Read the single latest entry for an exact key, across all authors. Returns the\n"
     "DocEntry with the highest timestamp, or None if the key was never written or its\n"
     "latest write was a deletion. Unaffected by how many authors have written the key."},
    {"query_latest_prefix", reinterpret_cast<PyCFunction>(query_latest_prefix), kArgs,
     "query_latest_prefix($self, prefix, limit=None)\n--\n\n"
     "List the latest entry for each distinct key under a prefix, across all authors.\n"
     "Collapses each key to its highest-timestamp entry (omitting keys whose latest\n"
     "write was a deletion), so a key written by multiple authors appears once \xe2\x80\x94 use\n"
     "this for directory-style listings. `limit` caps the number of distinct keys;\n"
     "omit it (or pass None) for an unbounded listing."},
    {"read_entry_content", reinterpret_cast<PyCFunction>(read_entry_content), kArgs,
     "read_entry_content($self, content_hash_hex)\n--\n\n"
     "Read the content bytes for an entry by its content hash hex string."},
    {"share", reinterpret_cast<PyCFunction>(share), kArgs,
     "share($self, mode)\n--\n\n"
     "Share this document, returning a ticket string.\n"
     "`mode` is \"read\" or \"write\"."},
    {"share_with_addr", reinterpret_cast<PyCFunction>(share_with_addr), kArgs,
     "share_with_addr($self, mode)\n--\n\n"
     "Share this document with full relay+address info. Returns a ticket string.\n"
     "`mode` is \"read\" or \"write\"."},
    {"subscribe", subscribe, METH_NOARGS,
     "subscribe($self, /)\n--\n\n"
     "Subscribe to live document events. Returns a DocEventReceiver."},
    {"start_sync", reinterpret_cast<PyCFunction>(start_sync), kArgs,
     "start_sync($self, peers)\n--\n\n"
     "Start syncing this document with the given peers (endpoint ID hex strings)."},
    {"leave", leave, METH_NOARGS, "leave($self, /)\n--\n\nStop syncing this document."},
    {"set_download_policy", reinterpret_cast<PyCFunction>(set_download_policy), kArgs,
     "set_download_policy($self, mode, prefixes)\n--\n\n"
     "Set the download policy for this document.\n"
     "`mode` is \"everything\" | \"nothing_except\" | \"everything_except\".\n"
     "`prefixes` is a list of byte prefixes the policy applies to (ignored for \"everything\")."},
    {"get_download_policy", get_download_policy, METH_NOARGS,
     "get_download_policy($self, /)\n--\n\n"
     "Get the current download policy for this document. Returns a DocDownloadPolicy."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot doc_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<CoreDoc>)},
    {Py_tp_methods, doc_methods},
    {Py_tp_doc,
     const_cast<char*>("One document of the node: write, read, query, share and sync it.")},
    {0, nullptr},
};

PyType_Spec doc_spec = {"vorel.DocHandle", sizeof(Box<CoreDoc>), 0, kDocObjectFlags, doc_slots};
TypeCell doc_type(&doc_spec);

}  // namespace

PyObject* new_doc_handle(CoreDoc doc) {
  PyTypeObject* type = doc_type.get();
  return type ? box(type, std::move(doc)) : nullptr;
}

int add_doc_handle_class(PyObject* module) { return doc_type.add_to(module); }

}  // namespace vorel::py
