// BlobsClient: the node's blob store and downloader, and `blobs_client(node)`, which makes one.
// Arguments' types are checked at the call; hash and node id texts are parsed here into the
// core's types (glue/parsed.h), and a text that does not parse fails the awaitable (or raises,
// for the tickets) with MeshError after the node's closed check, as every failure of the core
// does.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/python/blobs/internal.h"
#include "bindings/python/blobs/progress.h"
#include "bindings/python/blobs/texts.h"
#include "bindings/python/glue/args.h"
#include "bindings/python/glue/bridge.h"
#include "bindings/python/glue/error.h"
#include "bindings/python/glue/method.h"
#include "bindings/python/glue/parsed.h"
#include "bindings/python/node/node.h"
#include "core/src/lib/node/service_clients.h"
#include "platform/net/identity.h"

namespace vorel::py {
namespace {

using blob_service::CoreBlobsClient;
using blob_service::NamedBytes;
using py::from_py;  // convert.h's overloads stay in sight beside the parameter types below
using runtime::Task;

// --- Results -------------------------------------------------------------------------------------

// Every overload for a single value comes before the templates over containers, which find them
// by ordinary lookup.
PyObject* to_py(const blobs::Hash& hash) { return new_str(hash_text(hash)); }
// As a plain function this wins over the vector template below, so a byte vector reaches Python as
// one bytes object and not as a list of ints.
PyObject* to_py(const std::vector<uint8_t>& bytes) { return to_py_bytes(bytes); }
PyObject* to_py(uint64_t value) { return PyLong_FromUnsignedLongLong(value); }
// Without this overload a bool would convert to uint64_t and arrive in Python as 0 or 1 instead of
// False or True.
PyObject* to_py(bool value) { return PyBool_FromLong(value); }
PyObject* to_py(const blob_service::CoreTagInfo& info) { return new_tag_info(info); }
PyObject* to_py(const blob_service::CoreBlobStatus& status) { return new_blob_status(status); }
PyObject* to_py(const blob_service::CoreObserveResult& result) {
  return new_observe_result(result);
}
PyObject* to_py(const blob_service::CoreLocalInfo& info) { return new_local_info(info); }

// Gives (name, hash text, size). Each step runs only if the one before it succeeded, so no further
// Python object is made while an exception is pending. PyTuple_Pack takes its own references, and
// the Refs drop theirs on return.
PyObject* to_py(const blob_service::CoreCollectionEntry& entry) {
  Ref name = Ref::steal(new_str(entry.name));
  Ref hash = Ref::steal(name ? to_py(entry.hash) : nullptr);
  Ref size = Ref::steal(hash ? PyLong_FromUnsignedLongLong(entry.size) : nullptr);
  return size ? PyTuple_Pack(3, name.get(), hash.get(), size.get()) : nullptr;
}

// Gives (name, bytes), stopping at the first failed step in the same way as the collection entry
// above.
PyObject* to_py(const NamedBytes& entry) {
  Ref name = Ref::steal(new_str(entry.first));
  Ref data = Ref::steal(name ? to_py_bytes(entry.second) : nullptr);
  return data ? PyTuple_Pack(2, name.get(), data.get()) : nullptr;
}

// An empty optional becomes None. A filled one is converted by the overload for its content, so
// Python sees the bare value with no wrapper around it.
template <typename T>
PyObject* to_py(const std::optional<T>& value) {
  if (!value) Py_RETURN_NONE;
  return to_py(*value);
}

// Builds a list in the vector's order; an empty vector gives an empty list. The item type picks
// the overload, so a vector of collection entries becomes a list of 3-tuples.
template <typename T>
PyObject* to_py(const std::vector<T>& items) {
  Ref list = Ref::steal(PyList_New(Py_ssize_t(items.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* item = to_py(items[i]);
    // The list still has unfilled slots here. Its Ref frees it together with the items already
    // placed, and the exception of the failed conversion stays set for the caller.
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), Py_ssize_t(i), item);  // steals `item`
  }
  return list.release();
}

// Turns the outcome of a core call into a builder that makes the Python result later. No Python
// object is made for a value here: it moves into the lambda, and to_py runs only when the builder
// is called.
template <typename T>
PyBuilder to_builder(Result<T> result) {
  if (!result) return mesh_error_result(std::move(result.error()));
  // A void result has no value to capture, so the lambda below would not compile for it; such
  // operations complete with None.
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
  // The arguments are parameters taken by value, so they live in the coroutine's frame until the
  // awaited call is done. Taken by reference, they could dangle as soon as start has returned.
  co_return to_builder(co_await (client.*method)(std::move(args)...));
}

// Starts `method` with `args`; the first argument text that did not parse fails the awaitable
// instead, after the node's closed check.
template <typename Out, typename... Params, typename... Args>
PyObject* start(const CoreBlobsClient& client,
                Task<Out> (CoreBlobsClient::*method)(Params...) const, Args&&... args) {
  // The arguments are passed as lvalues, so this only looks at them; it has to come before the
  // next line, which moves them away. With both a bad hash and a bad node id in download_hash, the
  // hash is the one reported, as it comes first.
  if (const Error* refusal = first_refusal(args...)) return refuse_when_awaited(client, *refusal);
  // The client is copied into run's parameter here. Args is deduced apart from the method's own
  // Params, so a value may be handed to a method that takes it by const reference.
  return to_awaitable(run(client, method, parsed_value(std::forward<Args>(args))...));
}

// --- Arguments -----------------------------------------------------------------------------------

// `hash_hex` and `node_id_hex`: a str, parsed at the call; one that does not parse is refused
// when awaited (start) or raised (the tickets).
using HashText = Parsed<std::string, &blobs::parse_hash>;
using NodeIdText = Parsed<std::string, &net::parse_endpoint_id>;

// `format`: a str, never refused (format_from_text).
struct FormatText {
  blobs::BlobFormat format = blobs::BlobFormat::kRaw;
};
// Only a value that is not a str fails here. "hash_seq" gives kHashSeq, while "HASH_SEQ" or an
// empty text gives kRaw with no error, so a misspelt format is handled as a raw blob.
bool from_py(PyObject* value, const char* name, FormatText& out) {
  std::string text;
  if (!from_py(value, name, text)) return false;
  out.format = format_from_text(text);
  return true;
}

// `path`: a str or os.PathLike naming a file.
struct FilePath {
  std::string path;
};
bool from_py(PyObject* value, const char* name, FilePath& out) {
  // A str comes back unchanged, and for other objects __fspath__ is called, which may run Python
  // code. The result may also be bytes, so the str conversion at the end still has to accept it.
  Ref path = Ref::steal(PyOS_FSPath(value));
  if (!path) {
    // The error PyOS_FSPath set is replaced by one that names the argument and the types it takes.
    PyErr_Clear();
    raise_wrong_type(value, name, "str or os.PathLike");
    return false;
  }
  return from_py(path.get(), name, out.path);
}

// `entries`: a list (or tuple) of (name: str, data: bytes) tuples, or of (name: str, path)
// tuples for files.
template <typename Value>
struct NamedList {
  std::vector<std::pair<std::string, Value>> entries;
};
using CollectionEntries = NamedList<std::vector<uint8_t>>;
using CollectionFiles = NamedList<FilePath>;

// Reads both kinds of list; Value decides how the second element of each pair is converted and
// which types the error names. Order and duplicate names are kept as given. On failure `out` may
// already hold the earlier entries, so it must not be used after false.
template <typename Value>
bool from_py(PyObject* value, const char* name, NamedList<Value>& out) {
  constexpr const char* kExpected = std::is_same_v<Value, FilePath>
                                        ? "a list of (str, str or os.PathLike) tuples"
                                        : "a list of (str, bytes) tuples";
  // Other iterables, such as a generator or a dict's items view, are refused instead of being
  // walked.
  if (!PyList_Check(value) && !PyTuple_Check(value)) {
    raise_wrong_type(value, name, kExpected);
    return false;
  }
  // The size is read once. If converting a path runs Python code that shortens the list, a later
  // PySequence_GetItem fails with IndexError and the whole conversion stops.
  const Py_ssize_t size = PySequence_Size(value);
  for (Py_ssize_t i = 0; i < size; ++i) {
    // An owned reference is needed: the list could drop the item while its path is being
    // converted, and the borrowed tuple elements below live only as long as the item does.
    Ref item = Ref::steal(PySequence_GetItem(value, i));
    if (!item) return false;
    // A pair must be a tuple of exactly two: ("a", b"x") passes, but ["a", b"x"] and ("a", b"x",
    // 1) do not. The error is raised for the offending item, not for the list around it.
    if (!PyTuple_Check(item.get()) || PyTuple_Size(item.get()) != 2) {
      raise_wrong_type(item.get(), name, kExpected);
      return false;
    }
    std::pair<std::string, Value> entry;
    if (!from_py(PyTuple_GetItem(item.get(), 0), name, entry.first)) return false;
    if (!from_py(PyTuple_GetItem(item.get(), 1), name, entry.second)) return false;
    out.entries.push_back(std::move(entry));
  }
  return true;
}

// --- Methods -------------------------------------------------------------------------------------

PyObject* add_bytes(const CoreBlobsClient& client, std::vector<uint8_t> data) {
  return start(client, &CoreBlobsClient::add_bytes, std::move(data));
}
// Without a progress callback `counted` stays null and the plain awaitable is returned. A callback
// that cannot be called raises TypeError at the call, before any operation has been created.
PyObject* add_path(const CoreBlobsClient& client, FilePath path, PyObject* progress) {
  std::shared_ptr<blob_service::TransferProgress> counted;
  if (wants_progress(progress)) {
    if (!check_progress(progress)) return nullptr;
    counted = std::make_shared<blob_service::TransferProgress>();
  }
  // `counted` is passed without a move, so this function keeps its share of the counters; moved,
  // it would be null in the test below and progress would never be reported.
  PyObject* awaitable = start(client, &CoreBlobsClient::add_path, std::move(path.path), counted);
  if (!awaitable || !counted) return awaitable;
  // The reader owns a share of the counters too, so they stay valid whichever of the import and
  // the reader is dropped first.
  return with_progress(awaitable, progress, [counted] {
    // These are two separate loads, not one snapshot: the import may advance between them, so
    // `total` can be slightly newer than `done`.
    return std::pair<uint64_t, uint64_t>{counted->done.load(), counted->total.load()};
  });
}
PyObject* export_blob(const CoreBlobsClient& client, HashText hash, FilePath path) {
  return start(client, &CoreBlobsClient::export_blob, std::move(hash), std::move(path.path));
}
PyObject* add_path_with_named_tag(const CoreBlobsClient& client, FilePath path,
                                  std::string tag_name) {
  return start(client, &CoreBlobsClient::add_path_with_named_tag, std::move(path.path),
               std::move(tag_name));
}
PyObject* add_bytes_as_collection(const CoreBlobsClient& client, std::string name,
                                  std::vector<uint8_t> data) {
  return start(client, &CoreBlobsClient::add_bytes_as_collection, std::move(name), std::move(data));
}
PyObject* add_collection(const CoreBlobsClient& client, CollectionEntries entries) {
  return start(client, &CoreBlobsClient::add_collection, std::move(entries.entries));
}
PyObject* add_files_as_collection(const CoreBlobsClient& client, CollectionFiles files) {
  std::vector<std::pair<std::string, std::string>> named;
  // The core takes plain string pairs, so each path is moved out of its FilePath wrapper; the
  // entries keep their order.
  for (auto& [entry_name, file] : files.entries) named.emplace_back(entry_name, std::move(file.path));
  return start(client, &CoreBlobsClient::add_files_as_collection, std::move(named));
}

// The operations on one blob: `Method` of the parsed `hash_hex`.
template <auto Method>
PyObject* of_hash(const CoreBlobsClient& client, HashText hash) {
  // Method is a template argument, so each instantiation is a function of its own that the method
  // table can name. Its return type selects the to_py overload, and thereby what Python receives.
  return start(client, Method, std::move(hash));
}

// The tickets are made at the call: they need nothing but the node's address. A closed node is
// reported before a hash text that does not parse.
template <Result<std::string> (CoreBlobsClient::*Create)(const blobs::Hash&) const>
PyObject* ticket(const CoreBlobsClient& client, HashText hash) {
  if (Status open = client.check_open(); !open) return err_to_py(open.error());
  // The error is raised at the call itself, unlike in start, where the same bad text surfaces only
  // on await. This test must also come before the dereference below.
  if (!hash) return err_to_py(hash.error());
  auto ticket = (client.*Create)(*hash);
  if (!ticket) return err_to_py(ticket.error());
  return new_str(*ticket);
}

PyObject* download_to_path(const CoreBlobsClient& client, std::string ticket_or_hash,
                           FilePath path, PyObject* progress) {
  // Checked before the operation is created, so a bad callback raises TypeError with no download
  // begun.
  if (wants_progress(progress) && !check_progress(progress)) return nullptr;
  // The text has to be read here, before the next statement moves it into the operation.
  auto what = CoreBlobsClient::ticket_content(ticket_or_hash);
  PyObject* awaitable = start(client, &CoreBlobsClient::download_to_path,
                              std::move(ticket_or_hash), std::move(path.path));
  // A ticket that does not parse fails the awaitable itself: there is nothing to follow.
  if (!awaitable || !wants_progress(progress) || !what) return awaitable;
  // No counters are shared with the download as in add_path: each reading asks the client what is
  // held of this content. The lambda has its own copies of the client and the content, as both
  // locals are gone by the time it is called.
  return with_progress(awaitable, progress,
                       [client, what = *what] { return client.held_of(what); });
}
PyObject* download_blob(const CoreBlobsClient& client, std::string ticket_str) {
  return start(client, &CoreBlobsClient::download_blob, std::move(ticket_str));
}
// Neither text raises at the call: a bad hash or node id fails the awaitable, and an unknown
// format means a raw blob.
PyObject* download_hash(const CoreBlobsClient& client, HashText hash, NodeIdText provider,
                        FormatText format) {
  return start(client, &CoreBlobsClient::download_hash, std::move(hash), std::move(provider),
               format.format);
}
PyObject* download_collection_hash(const CoreBlobsClient& client, HashText hash,
                                   NodeIdText provider) {
  return start(client, &CoreBlobsClient::download_collection_hash, std::move(hash),
               std::move(provider));
}

PyObject* tag_set(const CoreBlobsClient& client, std::string name, HashText hash,
                  FormatText format) {
  // The name goes to the core as given, even when empty; only the hash text can be refused before
  // the operation starts.
  return start(client, &CoreBlobsClient::tag_set, std::move(name), std::move(hash), format.format);
}

// `Method` of one str (a tag name or prefix), passed on as it is.
template <auto Method>
PyObject* of_text(const CoreBlobsClient& client, std::string text) {
  // No text is parsed here, so nothing can be refused before the core sees it; an empty prefix is
  // passed on like any other.
  return start(client, Method, std::move(text));
}
PyObject* tag_list(const CoreBlobsClient& client) {
  return start(client, &CoreBlobsClient::tag_list);
}
PyObject* tag_list_hash_seq(const CoreBlobsClient& client) {
  return start(client, &CoreBlobsClient::tag_list_hash_seq);
}

// Each entry ties a signature text to its function. The parameters in the text stand in the same
// order as those of the function after `client`, so the two have to be changed together. Python
// reads the table up to the closing entry, which must stay last.
PyMethodDef client_methods[] = {
    method<"add_bytes(data)", add_bytes>("Store bytes as a blob and return its hash."),
    method<"add_path(path, progress=None)", add_path>(
        "Import a file (copied into the store) and return its hash.\n\n"
        "`progress`, when given, is called from the event loop with (done_bytes, total_bytes) "
        "at most ten times a second while the file is read, and once at the end."),
    method<"add_path_with_named_tag(path, tag_name)", add_path_with_named_tag>(
        "Import a file, tag it with `tag_name` and return its hash."),
    method<"read_to_bytes(hash_hex)", of_hash<&CoreBlobsClient::read_to_bytes>>(
        "Read a whole stored blob."),
    method<"export(hash_hex, path)", export_blob>(
        "Write a whole stored blob to the file `path`, a piece at a time.\n\n"
        "The file holds the whole blob once the awaitable completes; until then, and after a "
        "failure, it keeps what it held."),
    method<"create_ticket(hash_hex)", ticket<&CoreBlobsClient::create_ticket>>(
        "Create a ticket for a raw blob held by this node."),
    method<"create_collection_ticket(hash_hex)",
           ticket<&CoreBlobsClient::create_collection_ticket>>(
        "Create a ticket for a collection held by this node."),
    method<"add_bytes_as_collection(name, data)", add_bytes_as_collection>(
        "Store one named entry as a collection and return the collection's hash."),
    method<"add_collection(entries)", add_collection>(
        "Store (name, data) entries as a collection and return its hash."),
    method<"add_files_as_collection(entries)", add_files_as_collection>(
        "Import (name, path) files as a collection, each copied into the store a piece at a "
        "time, and return its hash."),
    method<"list_collection(hash_hex)", of_hash<&CoreBlobsClient::list_collection>>(
        "List a collection's entries as (name, hash, size) tuples."),
    method<"download_blob(ticket_str)", download_blob>(
        "Download what a blob ticket names and return its content."),
    method<"download_to_path(ticket_or_hash, path, progress=None)", download_to_path>(
        "Download what a blob ticket names and write it to `path`, never holding it whole.\n\n"
        "A blob's hash in place of the ticket names a raw blob this node holds whole: it is "
        "written out as it is (MeshError when it is not complete here).\n\n"
        "`progress`, when given, is called from the event loop with (done_bytes, total_bytes) "
        "at most ten times a second: the bytes the store holds of the download so far, and "
        "its size as far as it is known (a collection's once its list has arrived).\n\n"
        "A raw blob becomes the file `path` (in a folder `path`: a file named by its hash); a "
        "collection becomes files under the folder "
        "`path`, one per entry, at its name. A name that would reach outside the folder is "
        "refused. What was verified stays in the store, so a call after an interrupted one "
        "resumes where it stopped."),
    method<"download_hash(hash_hex, node_id_hex, format)", download_hash>(
        "Download a blob (or a collection's content) from one node."),
    method<"download_collection_hash(hash_hex, node_id_hex)", download_collection_hash>(
        "Download a collection from one node as (name, bytes) entries."),
    method<"tag_set(name, hash_hex, format)", tag_set>("Set a tag to (hash, format)."),
    method<"tag_get(name)", of_text<&CoreBlobsClient::tag_get>>(
        "Get the tag with exactly this name, or None."),
    method<"tag_delete(name)", of_text<&CoreBlobsClient::tag_delete>>(
        "Delete a tag; returns how many were removed."),
    method<"tag_delete_prefix(prefix)", of_text<&CoreBlobsClient::tag_delete_prefix>>(
        "Delete every tag starting with `prefix`; returns how many were removed."),
    method<"tag_list(/)", tag_list>("List all tags."),
    method<"tag_list_prefix(prefix)", of_text<&CoreBlobsClient::tag_list_prefix>>(
        "List the tags starting with `prefix`."),
    method<"tag_list_hash_seq(/)", tag_list_hash_seq>(
        "List the tags of collections (hash sequences)."),
    method<"blob_status(hash_hex)", of_hash<&CoreBlobsClient::blob_status>>(
        "Status of a blob in the local store."),
    method<"blob_has(hash_hex)", of_hash<&CoreBlobsClient::blob_has>>(
        "Whether the blob is complete locally."),
    method<"blob_observe_snapshot(hash_hex)", of_hash<&CoreBlobsClient::blob_observe_snapshot>>(
        "The blob's current state: completeness and size."),
    method<"blob_observe_complete(hash_hex)", of_hash<&CoreBlobsClient::blob_observe_complete>>(
        "Wait until the blob is complete locally."),
    method<"blob_local_info(hash_hex)", of_hash<&CoreBlobsClient::blob_local_info>>(
        "How much of the blob is stored locally."),
    kEndOfMethods,
};

// The deallocator is instantiated for the same content type as the Box whose size the spec below
// gives; changing what is boxed means changing both.
PyType_Slot client_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<CoreBlobsClient>)},
    {Py_tp_methods, client_methods},
    {Py_tp_doc, const_cast<char*>("A node's blob store: add, read, tag, observe and download.")},
    {0, nullptr},
};

// The flags forbid creating the class from Python, so methods do not meet an object whose client
// was never set: blobs_client is what fills the box.
PyType_Spec client_spec = {"vorel.BlobsClient", sizeof(Box<CoreBlobsClient>), 0, kBlobObjectFlags,
                           client_slots};
TypeCell client_type(&client_spec);

// Makes a new Python object on every call, even for the same node. A null type means the class
// could not be had, and that failure is passed on.
PyObject* blobs_client(Instance<node::CoreNode> node) {
  PyTypeObject* type = client_type.get();
  // The node:: qualifier matters: it picks the core's factory rather than this function, which has
  // the same name.
  return type ? box(type, node::blobs_client(*node)) : nullptr;
}

}  // namespace

// Defined outside the unnamed namespace because internal.h declares it extern and the registration
// step adds it to the module from another file.
PyMethodDef blobs_client_def = function<"blobs_client(node)", blobs_client>(
    "Return a BlobsClient over the node's blob store.");

// Goes through the same TypeCell that blobs_client reads, so the class in the module is the one
// its objects have.
int add_blobs_client_class(PyObject* module) { return client_type.add_to(module); }

}  // namespace vorel::py
