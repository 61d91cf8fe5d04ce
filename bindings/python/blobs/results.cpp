// The read-only records the blobs client's operations resolve to: TagInfo, BlobStatusResult,
// BlobObserveResult and BlobLocalInfo.
#include "bindings/python/blobs/internal.h"
#include "bindings/python/blobs/texts.h"
#include "bindings/python/glue/method.h"
#include "bindings/python/glue/py.h"

namespace vorel::py {
namespace {

using blob_service::CoreBlobStatus;
using blob_service::CoreLocalInfo;
using blob_service::CoreObserveResult;
using blob_service::CoreTagInfo;

// --- TagInfo -------------------------------------------------------------------------------------

std::string tag_hash(const CoreTagInfo& tag) { return hash_text(tag.hash); }
// Points at a string literal, so there is nothing to own or free; tag_hash above has to build a
// new string instead.
const char* tag_format(const CoreTagInfo& tag) { return format_text(tag.format); }

// The name is read straight from the boxed struct, while hash and format go through functions
// because the struct holds them as typed values and not as text. They are converted when the
// attribute is read.
PyGetSetDef tag_getset[] = {
    attribute<&CoreTagInfo::name>("name", "The tag's name."),
    attribute<tag_hash>("hash", "The tagged hash (64 lower-case hex characters)."),
    attribute<tag_format>("format", "\"raw\" or \"hash_seq\"."),
    kEndOfGetters,
};

// The type given to box_dealloc has to be the one new_tag_info boxes, or the wrong destructor
// would run on the contents.
PyType_Slot tag_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<CoreTagInfo>)},
    {Py_tp_getset, tag_getset},
    {Py_tp_doc, const_cast<char*>("A tag of the blob store: a name kept for (hash, format).")},
    {0, nullptr},
};

// The size, the dealloc slot and the boxed value must all agree on CoreTagInfo. The flags keep
// Python code from creating a record itself or setting attributes on the type.
PyType_Spec tag_spec = {"vorel.TagInfo", sizeof(Box<CoreTagInfo>), 0, kBlobObjectFlags, tag_slots};
TypeCell tag_type(&tag_spec);

// --- BlobStatusResult ----------------------------------------------------------------------------

const char* status_text(const CoreBlobStatus& status) { return blob_state_text(status.state); }

// Only the state needs a function, to turn the enum into text; the size is exposed as the member
// it is.
PyGetSetDef status_getset[] = {
    attribute<status_text>("status", "\"not_found\", \"partial\" or \"complete\"."),
    attribute<&CoreBlobStatus::size>("size", "The blob's size in bytes as far as it is known."),
    kEndOfGetters,
};

PyType_Slot status_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<CoreBlobStatus>)},
    {Py_tp_getset, status_getset},
    {Py_tp_doc, const_cast<char*>("Status of a blob in the local store, taken when asked for.")},
    {0, nullptr},
};

PyType_Spec status_spec = {"vorel.BlobStatusResult", sizeof(Box<CoreBlobStatus>), 0,
                           kBlobObjectFlags, status_slots};
// Each record type has its own cell, and the matching new_ function and add_blob_result_classes
// both go through it.
TypeCell status_type(&status_spec);

// --- BlobObserveResult ---------------------------------------------------------------------------

PyGetSetDef observe_getset[] = {
    attribute<&CoreObserveResult::is_complete>("is_complete",
                                               "Whether the whole blob is stored locally."),
    attribute<&CoreObserveResult::size>("size", "The blob's total size in bytes, 0 while unknown."),
    kEndOfGetters,
};

PyType_Slot observe_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<CoreObserveResult>)},
    {Py_tp_getset, observe_getset},
    {Py_tp_doc, const_cast<char*>("A blob's completeness and size, taken when asked for.")},
    {0, nullptr},
};

// The spec is reached by pointer from the cell below, so it has static storage like the slots it
// points to.
PyType_Spec observe_spec = {"vorel.BlobObserveResult", sizeof(Box<CoreObserveResult>), 0,
                            kBlobObjectFlags, observe_slots};
TypeCell observe_type(&observe_spec);

// --- BlobLocalInfo -------------------------------------------------------------------------------

PyGetSetDef local_getset[] = {
    attribute<&CoreLocalInfo::is_complete>("is_complete",
                                           "Whether the whole blob is stored locally."),
    attribute<&CoreLocalInfo::local_bytes>("local_bytes",
                                           "How many of the blob's bytes are stored locally."),
    kEndOfGetters,
};

PyType_Slot local_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<CoreLocalInfo>)},
    {Py_tp_getset, local_getset},
    {Py_tp_doc, const_cast<char*>("How much of a blob is stored locally, taken when asked for.")},
    {0, nullptr},
};

PyType_Spec local_spec = {"vorel.BlobLocalInfo", sizeof(Box<CoreLocalInfo>), 0, kBlobObjectFlags,
                          local_slots};
TypeCell local_type(&local_spec);

// Common tail of the four new_ functions. The caller must pair a cell with the value type its spec
// was sized for: nothing here ties T to the cell, so a mismatch would compile.
template <typename T>
PyObject* boxed(TypeCell& cell, T value) {
  PyTypeObject* type = cell.get();
  // Without a type the value is simply destroyed and nullptr goes back to the caller, which in
  // to_py ends the conversion of the whole result.
  return type ? box(type, std::move(value)) : nullptr;
}

}  // namespace

// Taken by value and moved on, so the tag's name is copied at most once, when the caller passes an
// lvalue.
PyObject* new_tag_info(CoreTagInfo info) { return boxed(tag_type, std::move(info)); }
PyObject* new_blob_status(CoreBlobStatus status) { return boxed(status_type, std::move(status)); }
PyObject* new_observe_result(CoreObserveResult result) { return boxed(observe_type, result); }
PyObject* new_local_info(CoreLocalInfo info) { return boxed(local_type, info); }

int add_blob_result_classes(PyObject* module) {
  // Stops at the first type that cannot be added. Types added before it stay in the module object,
  // and the -1 makes register_blobs fail. A new record type has to be listed here to be visible in
  // the module.
  for (TypeCell* cell : {&tag_type, &status_type, &observe_type, &local_type}) {
    if (cell->add_to(module) < 0) return -1;
  }
  return 0;
}

}  // namespace vorel::py
