// The read-only records of the documents area (DocEntry, DocEvent, DocDownloadPolicy) and
// DocEventReceiver, one subscription's live events. Each `recv` holds its own copy of the core
// receiver, so one that waits goes on when Python drops the DocEventReceiver.
#include <optional>
#include <utility>
#include <variant>

#include "bindings/python/docs/internal.h"
#include "bindings/python/docs/texts.h"
#include "bindings/python/glue/bridge.h"
#include "bindings/python/glue/error.h"
#include "bindings/python/glue/method.h"
#include "bindings/python/glue/py.h"

namespace vorel::py {
namespace {

using docs_service::CoreDocEntry;
using docs_service::CoreDocEvent;
using docs_service::CoreDocEventReceiver;
using docs_service::CoreDownloadPolicy;
using runtime::Task;
namespace doc_event = docs_service::doc_event;

// Backs the four new_* functions at the end. A cell that yields no type gives nullptr, and the
// value is then simply destroyed with the parameter.
template <typename T>
PyObject* boxed(TypeCell& cell, T value) {
  PyTypeObject* type = cell.get();
  return type ? box(type, std::move(value)) : nullptr;
}

// The id's text, or None when the event has none.
PyObject* optional_id(const net::EndpointId* id) {
  // The pointer may lead into the event that is being read. Only the text made from it leaves this
  // function, so the str stays valid after the event is gone.
  if (id == nullptr) Py_RETURN_NONE;
  return new_str(id_text(*id));
}

// --- DocEntry ------------------------------------------------------------------------------------

std::string author_text(const CoreDocEntry& entry) { return id_text(entry.author_id); }
// Hex doubles the length, so the 32-byte hash becomes 64 characters. The text is made anew at each
// read rather than stored in the entry.
std::string content_hash_text(const CoreDocEntry& entry) { return id_text(entry.content_hash); }

// Ids go through a function that turns them into text, while plain fields are named by member
// pointer. The end marker has to stay last, since Python walks the table until it meets it.
PyGetSetDef entry_getset[] = {
    attribute<author_text>("author_id", "The writer's author id (64 lower-case hex characters)."),
    attribute<&CoreDocEntry::key>("key", "The entry's key."),
    attribute<content_hash_text>("content_hash",
                                 "The BLAKE3 hash of the value (64 lower-case hex characters)."),
    attribute<&CoreDocEntry::content_len>("content_len", "The value's length in bytes."),
    attribute<&CoreDocEntry::timestamp>(
        "timestamp",
        "When the entry was written: microseconds since the epoch by the writer's clock."),
    kEndOfGetters,
};

// box_dealloc must be instantiated for the same type that new_doc_entry boxes, because it destroys
// the value held in the object. The zero slot ends the list.
PyType_Slot entry_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<CoreDocEntry>)},
    {Py_tp_getset, entry_getset},
    {Py_tp_doc, const_cast<char*>("One entry of a document: who wrote what under which key.")},
    {0, nullptr},
};

// The size is that of the Box which box_dealloc destroys. The flags bar construction from Python,
// so no DocEntry can exist whose value was never set; new_doc_entry is the way to get one.
PyType_Spec entry_spec = {"vorel.DocEntry", sizeof(Box<CoreDocEntry>), 0, kDocObjectFlags,
                          entry_slots};
TypeCell entry_type(&entry_spec);

// --- DocEvent ------------------------------------------------------------------------------------

const char* kind_text(const CoreDocEvent& event) { return event_kind_text(event); }

// The DocEntry holds a copy of the event's entry and can outlive the DocEvent. A new one is made
// at each read, so two reads of `entry` give equal contents but not the same object.
PyObject* inserted_entry(const CoreDocEvent& event) {
  if (auto* local = std::get_if<doc_event::InsertLocal>(&event)) return new_doc_entry(local->entry);
  if (auto* remote = std::get_if<doc_event::InsertRemote>(&event)) {
    return new_doc_entry(remote->entry);
  }
  Py_RETURN_NONE;
}

// A local insert has no sender, so it gives None here although its `entry` is set. The address
// taken points into the event, which outlives the call.
PyObject* from_peer(const CoreDocEvent& event) {
  auto* remote = std::get_if<doc_event::InsertRemote>(&event);
  return optional_id(remote ? &remote->from : nullptr);
}

// A pending_content_ready event gives None too. For an insert, the hash is read from `entry`
// instead.
PyObject* ready_hash(const CoreDocEvent& event) {
  auto* ready = std::get_if<doc_event::ContentReady>(&event);
  if (ready == nullptr) Py_RETURN_NONE;
  return new_str(id_text(ready->hash));
}

// The peer of a neighbour or sync event.
const net::EndpointId* peer_of(const CoreDocEvent& event) {
  // The result points into the event and is valid no longer than it. An insert_remote falls
  // through to nullptr, as its sender is reported by `from_peer` and not by `peer`.
  if (auto* up = std::get_if<doc_event::NeighborUp>(&event)) return &up->peer;
  if (auto* down = std::get_if<doc_event::NeighborDown>(&event)) return &down->peer;
  if (auto* synced = std::get_if<doc_event::SyncFinished>(&event)) return &synced->peer;
  return nullptr;
}

PyObject* event_peer(const CoreDocEvent& event) { return optional_id(peer_of(event)); }

// The getters can be read on an event of any kind, since a mismatch gives None and not an
// exception. For a neighbor_up event, `kind` is "neighbor_up", `peer` is the id's text, and
// `entry`, `from_peer` and `hash` are None.
PyGetSetDef event_getset[] = {
    attribute<kind_text>(
        "kind",
        "\"insert_local\", \"insert_remote\", \"content_ready\", \"pending_content_ready\",\n"
        "\"neighbor_up\", \"neighbor_down\" or \"sync_finished\"."),
    attribute<inserted_entry>("entry",
                              "The inserted DocEntry (insert_local, insert_remote), or None."),
    attribute<from_peer>("from_peer",
                         "The endpoint id the entry came from (insert_remote), or None."),
    attribute<ready_hash>("hash", "The content hash now stored locally (content_ready), or None."),
    attribute<event_peer>(
        "peer",
        "The endpoint id of the peer (neighbor_up, neighbor_down, sync_finished), or None."),
    kEndOfGetters,
};

PyType_Slot event_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<CoreDocEvent>)},
    {Py_tp_getset, event_getset},
    {Py_tp_doc,
     const_cast<char*>("A live event of a document; the fields its `kind` sets, the others None.")},
    {0, nullptr},
};

// One class serves the whole variant, so Python code tells events apart by `kind` and not by their
// type. A new variant member needs a text in EventKindText and, if it carries data, a branch in
// the getters above.
PyType_Spec event_spec = {"vorel.DocEvent", sizeof(Box<CoreDocEvent>), 0, kDocObjectFlags,
                          event_slots};
TypeCell event_type(&event_spec);

// --- DocDownloadPolicy ---------------------------------------------------------------------------

const char* mode_text(const CoreDownloadPolicy& policy) { return download_mode_text(policy.mode); }

// A new list of bytes.
PyObject* prefix_list(const CoreDownloadPolicy& policy) {
  // Python may change the list it gets without touching the policy, which is read again at the
  // next access.
  const auto& prefixes = policy.prefixes;
  // The list starts with null slots. If an item fails below, the Ref drops the half-filled list,
  // which Python can free with slots still null.
  Ref list = Ref::steal(PyList_New(Py_ssize_t(prefixes.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < prefixes.size(); ++i) {
    PyObject* item = to_py_bytes(prefixes[i]);
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), Py_ssize_t(i), item);  // steals `item`
  }
  return list.release();
}

PyGetSetDef policy_getset[] = {
    attribute<mode_text>("mode", "\"everything\", \"nothing_except\" or \"everything_except\"."),
    attribute<prefix_list>("prefixes",
                           "The key prefixes the mode applies to (empty for \"everything\")."),
    kEndOfGetters,
};

PyType_Slot policy_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<CoreDownloadPolicy>)},
    {Py_tp_getset, policy_getset},
    {Py_tp_doc, const_cast<char*>("Which entries' content a document downloads from its peers.")},
    {0, nullptr},
};

PyType_Spec policy_spec = {"vorel.DocDownloadPolicy", sizeof(Box<CoreDownloadPolicy>), 0,
                           kDocObjectFlags, policy_slots};
TypeCell policy_type(&policy_spec);

// --- DocEventReceiver ----------------------------------------------------------------------------

Task<PyBuilder> run_recv(CoreDocEventReceiver receiver) {
  // The outer optional tells whether the subscription goes on, the inner Result whether this
  // receive worked. That leaves three outcomes: None at the end, a MeshError on failure, or an
  // event.
  std::optional<Result<CoreDocEvent>> next = co_await receiver.recv();
  // This test must come first, because the next line dereferences the optional to reach the
  // Result.
  if (!next) co_return none_result();
  if (!*next) co_return mesh_error_result(std::move(next->error()));
  // The event moves into the builder, and the DocEvent is made only when the builder is called.
  // The lambda is not mutable, so its event is const and new_doc_event receives a copy.
  co_return [event = std::move(**next)]() { return new_doc_event(event); };
}

// The copy for the by-value parameter is made during this call, while the caller still keeps the
// DocEventReceiver alive, and not when the task first runs.
PyObject* recv(const CoreDocEventReceiver& receiver) { return to_awaitable(run_recv(receiver)); }

PyMethodDef receiver_methods[] = {
    method<"recv(/)", recv>(
        "Receive the next live document event. Returns None when the subscription ends."),
    kEndOfMethods,
};

PyType_Slot receiver_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<CoreDocEventReceiver>)},
    {Py_tp_methods, receiver_methods},
    {Py_tp_doc, const_cast<char*>("A subscription to one document's live events.")},
    {0, nullptr},
};

PyType_Spec receiver_spec = {"vorel.DocEventReceiver", sizeof(Box<CoreDocEventReceiver>), 0,
                             kDocObjectFlags, receiver_slots};
TypeCell receiver_type(&receiver_spec);

}  // namespace

// These functions sit outside the unnamed namespace because internal.h declares them for the other
// files. Each takes its value by copy or move and passes it on by move.
PyObject* new_doc_entry(CoreDocEntry entry) { return boxed(entry_type, std::move(entry)); }
PyObject* new_doc_event(CoreDocEvent event) { return boxed(event_type, std::move(event)); }
PyObject* new_download_policy(CoreDownloadPolicy policy) {
  return boxed(policy_type, std::move(policy));
}
PyObject* new_doc_event_receiver(CoreDocEventReceiver receiver) {
  return boxed(receiver_type, std::move(receiver));
}

// Stops at the first class that cannot be added and returns -1, which register_docs passes on.
// Classes added before it are not taken out again here.
int add_doc_value_classes(PyObject* module) {
  for (TypeCell* cell : {&entry_type, &event_type, &policy_type, &receiver_type}) {
    if (cell->add_to(module) < 0) return -1;
  }
  return 0;
}

}  // namespace vorel::py
