/*
 * Holds one process-wide set of exception types and raises Python errors with them. The set is
 * either created on first use by `exception_types` or taken from another module by
 * `adopt_exception_types`; both end by pointing `types` at it. The err_to_py and err_to_value
 * functions all go through `raise`, which returns nullptr so a caller can return its result
 * directly. Adoption has to come before the first MeshError is raised, or that error carries a
 * class of the other set.
 */
#include "bindings/python/glue/error.h"

#include "bindings/python/glue/py.h"

namespace vorel::py {
namespace {

ExceptionTypes* types = nullptr;  // process-wide once-cell; GIL guards its creation

PyObject* new_exception(const char* name, PyObject* base) {
  PyObject* type = PyErr_NewException(name, base, nullptr);
  // Ending the process here lets callers use the result without a null check.
  if (type == nullptr) Py_FatalError("vorel: cannot create the module's exception types");
  return type;
}

}  // namespace

const ExceptionTypes& exception_types() {
  if (types == nullptr) {
    auto* created = new ExceptionTypes();
    // Created first because the next four types take it as their base.
    created->mesh_error = new_exception("vorel.MeshError", PyExc_Exception);
    created->blob_not_found = new_exception("vorel.BlobNotFound", created->mesh_error);
    created->doc_not_found = new_exception("vorel.DocNotFound", created->mesh_error);
    created->connection_error = new_exception("vorel.ConnectionError", created->mesh_error);
    created->ticket_error = new_exception("vorel.TicketError", created->mesh_error);
    created->stream_acquire_error = new_exception("vorel.StreamAcquireError", PyExc_Exception);
    // Published only once each field is filled, so a non-null `types` means a complete set.
    types = created;
  }
  return *types;
}

int adopt_exception_types(PyObject* vorel_module) {
  // The order must match the fields of ExceptionTypes, since `found` initializes them by position.
  const char* names[] = {"MeshError",       "BlobNotFound", "DocNotFound",
                         "ConnectionError", "TicketError",  "StreamAcquireError"};
  PyObject* found[6];
  for (int i = 0; i < 6; ++i) {
    found[i] = PyObject_GetAttrString(vorel_module, names[i]);  // kept for the process
    // `types` is not assigned until all six lookups succeed, so a failure leaves the earlier set
    // in place.
    if (found[i] == nullptr) return -1;
  }
  types = new ExceptionTypes{found[0], found[1], found[2], found[3], found[4], found[5]};
  return 0;
}

int register_exceptions(PyObject* module) {
  const ExceptionTypes& t = exception_types();
  if (add_object(module, "MeshError", t.mesh_error) < 0) return -1;
  if (add_object(module, "BlobNotFound", t.blob_not_found) < 0) return -1;
  if (add_object(module, "DocNotFound", t.doc_not_found) < 0) return -1;
  if (add_object(module, "ConnectionError", t.connection_error) < 0) return -1;
  return add_object(module, "TicketError", t.ticket_error);
}

PyObject* raise(PyObject* type, std::string_view message) {
  // The instance is created lazily by the interpreter when the exception is raised.
  Ref text = Ref::steal(PyUnicode_FromStringAndSize(message.data(), Py_ssize_t(message.size())));
  // A message that is not valid UTF-8 fails to decode, and that decoding error stays set instead
  // of `type`.
  if (!text) return nullptr;
  PyErr_SetObject(type, text.get());
  return nullptr;
}

PyObject* err_to_py(std::string_view message) {
  return raise(exception_types().mesh_error, message);
}

PyObject* err_to_py(const Error& error) { return err_to_py(error.display()); }

PyObject* err_to_value(const Error& error) { return raise(PyExc_ValueError, error.display()); }

}  // namespace vorel::py
