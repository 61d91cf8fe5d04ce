/*
 * Helpers over the C API for reporting C++ exceptions, naming types and filling modules. Those
 * that add to a module return -1 with a Python error set on failure.
 */
#include "bindings/python/glue/py.h"

#include <exception>
#include <stdexcept>

namespace vorel::py {

void set_error_from_current_exception() noexcept {
  try {
    // Rethrows the exception being handled to sort it by type, so this must be called from inside
    // a catch block.
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& fault) {
    PyErr_Format(PyExc_SystemError, "internal fault: %s", fault.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "internal fault: unknown exception");
  }
}

std::string type_name(PyObject* object) {
  Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)),
                                               "__name__"));
  Py_ssize_t size = 0;
  const char* text = name ? PyUnicode_AsUTF8AndSize(name.get(), &size) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return "object";
  }
  // Copied because `text` points into the string object that `name` releases on return.
  return std::string(text, size);
}

int add_object(PyObject* module, const char* name, PyObject* value) {
  return PyModule_AddObjectRef(module, name, value);
}

int add_function(PyObject* module, PyMethodDef* def) {
  Ref name = Ref::steal(PyModule_GetNameObject(module));
  Ref function = name ? Ref::steal(PyCFunction_NewEx(def, module, name.get())) : Ref();
  if (!function) return -1;
  // The module takes its own reference, and `function` drops the local one.
  return PyModule_AddObjectRef(module, def->ml_name, function.get());
}

PyTypeObject* TypeCell::get() {
  // A failed creation leaves `type_` null, so the next call tries again.
  if (type_ == nullptr) type_ = PyType_FromSpec(spec_);
  return reinterpret_cast<PyTypeObject*>(type_);
}

int TypeCell::add_to(PyObject* module) {
  PyTypeObject* type = get();
  if (type == nullptr) return -1;
  return PyModule_AddType(module, type);
}

}  // namespace vorel::py
