// DocHandle: one document's writes, reads, queries, sharing, sync and download policy. The
// arguments' types are checked at the call, and so is the policy mode. Author ids, hashes, peers
// and share modes are parsed here into the core's types (glue/parsed.h); a text that does not
// parse fails the awaitable with MeshError, a closed node first, as the core's own failures do.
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
#include "bindings/python/glue/method.h"
#include "bindings/python/glue/parsed.h"
#include "platform/blobs/hash_text.h"

namespace vorel::py {
namespace {

using docs_service::Bytes;
using docs_service::CoreDoc;
using docs_service::CoreDocEntry;
using docs_service::CoreDocEventReceiver;
using docs_service::CoreDownloadPolicy;
using docs_service::DownloadMode;
using py::from_py;  // convert.h's overloads stay in sight beside the parameter types below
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

// Starts `method` with `args`; the first argument that did not parse fails the awaitable
// instead, after the node's closed check.
template <typename Out, typename... Params, typename... Args>
PyObject* start(const CoreDoc& doc, Task<Out> (CoreDoc::*method)(Params...) const, Args&&... args) {
  if (const Error* refusal = first_refusal(args...)) return refuse_when_awaited(doc, *refusal);
  return to_awaitable(run(doc, method, parsed_value(std::forward<Args>(args))...));
}

// --- Arguments -----------------------------------------------------------------------------------

// The peers' endpoint ids; the first text that does not parse is the error.
Result<std::vector<net::EndpointId>> parse_peers(const std::vector<std::string>& peers) {
  std::vector<net::EndpointId> ids;
  ids.reserve(peers.size());
  for (const std::string& peer : peers) {
    auto id = net::parse_endpoint_id(peer);
    if (!id) return fail(id.error());
    ids.push_back(*id);
  }
  return ids;
}

// The download-policy mode a text names; the error is download_mode_error's message.
Result<DownloadMode> parse_download_mode_text(const std::string& text) {
  auto mode = parse_download_mode(text);
  if (!mode) return fail(Error::invalid_argument(download_mode_error(text)));
  return *mode;
}

// Texts parsed at the call: `author_hex`, `content_hash_hex`, a share `mode`, `peers` (a list of
// str) and a download-policy `mode`.
using AuthorText = Parsed<std::string, &parse_author>;
using HashText = Parsed<std::string, &blobs::parse_hash>;
using ShareModeText = Parsed<std::string, &parse_share_mode>;
using PeerTexts = Parsed<std::vector<std::string>, &parse_peers>;
using DownloadModeText = Parsed<std::string, &parse_download_mode_text>;

// `prefixes`: a list (or tuple) of bytes-likes.
struct PrefixList {
  std::vector<Bytes> prefixes;
};
bool from_py(PyObject* value, const char* name, PrefixList& out) {
  if (!PyList_Check(value) && !PyTuple_Check(value)) {
    raise_wrong_type(value, name, "a list of bytes");
    return false;
  }
  const Py_ssize_t size = PySequence_Size(value);
  out.prefixes.reserve(size_t(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(value, i));
    if (!item) return false;
    Bytes prefix;
    if (!from_py(item.get(), name, prefix)) return false;
    out.prefixes.push_back(std::move(prefix));
  }
  return true;
}

// --- Methods -------------------------------------------------------------------------------------

std::string doc_id(const CoreDoc& doc) { return id_text(doc.doc_id()); }

PyObject* set_bytes(const CoreDoc& doc, AuthorText author, Bytes key, Bytes value) {
  return start(doc, &CoreDoc::set_bytes, std::move(author), std::move(key), std::move(value));
}

// `Method` of an author's entries under a key or a prefix.
template <auto Method>
PyObject* by_author(const CoreDoc& doc, AuthorText author, Bytes key_or_prefix) {
  return start(doc, Method, std::move(author), std::move(key_or_prefix));
}

// `Method`: a listing under a key or a prefix, of at most `limit` entries (None: all).
template <auto Method>
PyObject* listing(const CoreDoc& doc, Bytes key_or_prefix, std::optional<uint64_t> limit) {
  return start(doc, Method, std::move(key_or_prefix), limit);
}

PyObject* query_latest_exact(const CoreDoc& doc, Bytes key) {
  return start(doc, &CoreDoc::query_latest_exact, std::move(key));
}

PyObject* read_entry_content(const CoreDoc& doc, HashText content_hash) {
  return start(doc, &CoreDoc::read_entry_content, std::move(content_hash));
}

template <bool kWithAddresses>
PyObject* share(const CoreDoc& doc, ShareModeText mode) {
  return start(doc, &CoreDoc::share, std::move(mode), kWithAddresses);
}

PyObject* start_sync(const CoreDoc& doc, PeerTexts peers) {
  return start(doc, &CoreDoc::start_sync, std::move(peers));
}

PyObject* set_download_policy(const CoreDoc& doc, DownloadModeText mode, PrefixList prefixes) {
  // A mistyped mode is a programming error like a wrong type: it raises at the call, once every
  // argument's type is checked.
  if (!mode) return raise(PyExc_ValueError, mode.error().message());
  return start(doc, &CoreDoc::set_download_policy,
               CoreDownloadPolicy{*mode, std::move(prefixes.prefixes)});
}

PyObject* subscribe(const CoreDoc& doc) { return start(doc, &CoreDoc::subscribe); }
PyObject* leave(const CoreDoc& doc) { return start(doc, &CoreDoc::leave); }
PyObject* get_download_policy(const CoreDoc& doc) {
  return start(doc, &CoreDoc::get_download_policy);
}

PyMethodDef doc_methods[] = {
    method<"doc_id(/)", doc_id>("Get the document's namespace ID as hex string."),
    method<"set_bytes(author_hex, key, value)", set_bytes>("Set a key to a byte value."),
    method<"delete(author_hex, prefix)", by_author<&CoreDoc::del>>(
        "Delete all entries for `author_hex` whose key starts with `prefix`.\n"
        "Returns the number of removed entries."),
    method<"del_(author_hex, prefix)", by_author<&CoreDoc::del>>(
        "Alias of `delete` (`del` is a Python keyword)."),
    method<"get_exact(author_hex, key)", by_author<&CoreDoc::get_exact>>(
        "Get the value for an exact (author, key) pair. Returns bytes or None."),
    method<"query_key_exact(key, limit=None)", listing<&CoreDoc::query_key_exact>>(
        "Query all entries for an exact key, across all authors. Entries are ordered by\n"
        "author id, not timestamp, so `limit` truncates by author and may drop the latest\n"
        "writer \xe2\x80\x94 use it only to enumerate authors. To read a key's current value, use\n"
        "`query_latest_exact`. `limit` omitted (or None) reads every author's entry."),
    method<"query_key_prefix(prefix, limit=None)", listing<&CoreDoc::query_key_prefix>>(
        "Query all entries matching a key prefix, across all authors.\n"
        "Returns a list of DocEntry with metadata. `limit` caps the result set;\n"
        "omit it (or pass None) for an unbounded listing."),
    method<"query_latest_exact(key)", query_latest_exact>(
        "Read the single latest entry for an exact key, across all authors. Returns the\n"
        "DocEntry with the highest timestamp, or None if the key was never written or its\n"
        "latest write was a deletion. Unaffected by how many authors have written the key."),
    method<"query_latest_prefix(prefix, limit=None)", listing<&CoreDoc::query_latest_prefix>>(
        "List the latest entry for each distinct key under a prefix, across all authors.\n"
        "Collapses each key to its highest-timestamp entry (omitting keys whose latest\n"
        "write was a deletion), so a key written by multiple authors appears once \xe2\x80\x94 "
        "use\n"
        "this for directory-style listings. `limit` caps the number of distinct keys;\n"
        "omit it (or pass None) for an unbounded listing."),
    method<"read_entry_content(content_hash_hex)", read_entry_content>(
        "Read the content bytes for an entry by its content hash hex string."),
    method<"share(mode)", share<false>>("Share this document, returning a ticket string.\n"
                                        "`mode` is \"read\" or \"write\"."),
    method<"share_with_addr(mode)", share<true>>(
        "Share this document with full relay+address info. Returns a ticket string.\n"
        "`mode` is \"read\" or \"write\"."),
    method<"subscribe(/)", subscribe>(
        "Subscribe to live document events. Returns a DocEventReceiver."),
    method<"start_sync(peers)", start_sync>(
        "Start syncing this document with the given peers (endpoint ID hex strings)."),
    method<"leave(/)", leave>("Stop syncing this document."),
    method<"set_download_policy(mode, prefixes)", set_download_policy>(
        "Set the download policy for this document.\n"
        "`mode` is \"everything\" | \"nothing_except\" | \"everything_except\".\n"
        "`prefixes` is a list of byte prefixes the policy applies to (ignored for "
        "\"everything\")."),
    method<"get_download_policy(/)", get_download_policy>(
        "Get the current download policy for this document. Returns a DocDownloadPolicy."),
    kEndOfMethods,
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
