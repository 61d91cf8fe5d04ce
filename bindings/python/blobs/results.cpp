// The read-only records the blobs client's operations resolve to: TagInfo, BlobStatusResult,
// BlobObserveResult and BlobLocalInfo.
#include "bindings/python/blobs/internal.h"
#include "bindings/python/blobs/texts.h"
#include "bindings/python/glue/py.h"

namespace vorel::py {
namespace {

using blob_service::CoreBlobStatus;
using blob_service::CoreLocalInfo;
using blob_service::CoreObserveResult;
using blob_service::CoreTagInfo;

// --- TagInfo -------------------------------------------------------------------------------------

PyObject* get_tag_name(PyObject* self, void*) { return new_str(unbox<CoreTagInfo>(self).name); }
PyObject* get_tag_hash(PyObject* self, void*) {
  return new_str(hash_text(unbox<CoreTagInfo>(self).hash));
}
PyObject* get_tag_format(PyObject* self, void*) {
  return new_str(format_text(unbox<CoreTagInfo>(self).format));
}

PyGetSetDef tag_getset[] = {
    {"name", get_tag_name, nullptr, "The tag's name.", nullptr},
    {"hash", get_tag_hash, nullptr, "The tagged hash (64 lower-case hex characters).", nullptr},
    {"format", get_tag_format, nullptr, "\"raw\" or \"hash_seq\".", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot tag_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<CoreTagInfo>)},
    {Py_tp_getset, tag_getset},
    {Py_tp_doc, const_cast<char*>("A tag of the blob store: a name kept for (hash, format).")},
    {0, nullptr},
};

PyType_Spec tag_spec = {"vorel.TagInfo", sizeof(Box<CoreTagInfo>), 0, kBlobObjectFlags, tag_slots};
TypeCell tag_type(&tag_spec);

// --- BlobStatusResult ----------------------------------------------------------------------------

PyObject* get_status(PyObject* self, void*) {
  return new_str(blob_state_text(unbox<CoreBlobStatus>(self).state));
}
PyObject* get_status_size(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(unbox<CoreBlobStatus>(self).size);
}

PyGetSetDef status_getset[] = {
    {"status", get_status, nullptr, "\"not_found\", \"partial\" or \"complete\".", nullptr},
    {"size", get_status_size, nullptr, "The blob's size in bytes as far as it is known.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot status_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<CoreBlobStatus>)},
    {Py_tp_getset, status_getset},
    {Py_tp_doc, const_cast<char*>("Status of a blob in the local store, taken when asked for.")},
    {0, nullptr},
};

PyType_Spec status_spec = {"vorel.BlobStatusResult", sizeof(Box<CoreBlobStatus>), 0,
                           kBlobObjectFlags, status_slots};
TypeCell status_type(&status_spec);

// --- BlobObserveResult ---------------------------------------------------------------------------

PyObject* get_observe_complete(PyObject* self, void*) {
  return PyBool_FromLong(unbox<CoreObserveResult>(self).is_complete);
}
PyObject* get_observe_size(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(unbox<CoreObserveResult>(self).size);
}

PyGetSetDef observe_getset[] = {
    {"is_complete", get_observe_complete, nullptr, "Whether the whole blob is stored locally.",
     nullptr},
    {"size", get_observe_size, nullptr, "The blob's total size in bytes, 0 while unknown.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot observe_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<CoreObserveResult>)},
    {Py_tp_getset, observe_getset},
    {Py_tp_doc, const_cast<char*>("A blob's completeness and size, taken when asked for.")},
    {0, nullptr},
};

PyType_Spec observe_spec = {"vorel.BlobObserveResult", sizeof(Box<CoreObserveResult>), 0,
                            kBlobObjectFlags, observe_slots};
TypeCell observe_type(&observe_spec);

// --- BlobLocalInfo -------------------------------------------------------------------------------

PyObject* get_local_complete(PyObject* self, void*) {
  return PyBool_FromLong(unbox<CoreLocalInfo>(self).is_complete);
}
PyObject* get_local_bytes(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(unbox<CoreLocalInfo>(self).local_bytes);
}

PyGetSetDef local_getset[] = {
    {"is_complete", get_local_complete, nullptr, "Whether the whole blob is stored locally.",
     nullptr},
    {"local_bytes", get_local_bytes, nullptr, "How many of the blob's bytes are stored locally.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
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

template <typename T>
PyObject* boxed(TypeCell& cell, T value) {
  PyTypeObject* type = cell.get();
  return type ? box(type, std::move(value)) : nullptr;
}

}  // namespace

PyObject* new_tag_info(CoreTagInfo info) { return boxed(tag_type, std::move(info)); }
PyObject* new_blob_status(CoreBlobStatus status) { return boxed(status_type, std::move(status)); }
PyObject* new_observe_result(CoreObserveResult result) { return boxed(observe_type, result); }
PyObject* new_local_info(CoreLocalInfo info) { return boxed(local_type, info); }

int add_blob_result_classes(PyObject* module) {
  for (TypeCell* cell : {&tag_type, &status_type, &observe_type, &local_type}) {
    if (cell->add_to(module) < 0) return -1;
  }
  return 0;
}

}  // namespace vorel::py
