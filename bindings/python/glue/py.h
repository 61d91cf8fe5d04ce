// The helper layer over CPython's limited API (3.11 stable ABI), used by every binding file:
// owning references, the GIL guards, the C++-exception barrier, and heap types that box a C++
// value. Argument conversion lives in args.h.
//
// GIL: every function here requires the GIL unless its comment says otherwise.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/gathered_bytes.h"

namespace vorel::py {

// An owned (strong) reference. Move-only; releases on destruction.
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* object) { return Ref(object); }
  static Ref borrow(PyObject* object) {
    Py_XINCREF(object);
    return Ref(object);
  }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(object_);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  ~Ref() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  PyObject* release() { return std::exchange(object_, nullptr); }
  Ref copy() const { return borrow(object_); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit Ref(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// Holds the GIL for its lifetime; callable from any thread known to the interpreter.
class GilGuard {
 public:
  GilGuard() : state_(PyGILState_Ensure()) {}
  ~GilGuard() { PyGILState_Release(state_); }
  GilGuard(const GilGuard&) = delete;
  GilGuard& operator=(const GilGuard&) = delete;

 private:
  PyGILState_STATE state_;
};

// Releases the GIL for its lifetime (around blocking C++ waits).
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Sets the Python error for a C++ exception that reached the binding boundary.
void set_error_from_current_exception() noexcept;

// Runs `body` and turns any C++ exception into a Python error, so that none crosses into the
// interpreter. Use at every entry point: functions, methods, getters, slots, callbacks.
template <typename Body>
auto barrier(Body&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    set_error_from_current_exception();
    if constexpr (std::is_pointer_v<decltype(body())>) {
      return nullptr;
    } else {
      return -1;
    }
  }
}

// Text of an object's type name ("int", "str"), for error messages.
std::string type_name(PyObject* object);

// A new bytes object holding a copy of `data`; nullptr with an error set on failure.
inline PyObject* to_py_bytes(const void* data, size_t size) {
  return PyBytes_FromStringAndSize(static_cast<const char*>(data), Py_ssize_t(size));
}
template <typename Bytes>
PyObject* to_py_bytes(const Bytes& bytes) {
  return to_py_bytes(bytes.data(), bytes.size());
}
// The pieces copied straight into the new object, in order.
inline PyObject* to_py_bytes(const GatheredBytes& bytes) {
  PyObject* object = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(bytes.size()));
  if (object == nullptr) return nullptr;
  char* at = PyBytes_AsString(object);
  bytes.for_each([&](std::span<const uint8_t> piece) {
    std::memcpy(at, piece.data(), piece.size());
    at += piece.size();
  });
  return object;
}

inline PyObject* new_str(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size()));
}

// Adds `value` to `module` as `name` without stealing. Returns -1 with an error set on failure.
int add_object(PyObject* module, const char* name, PyObject* value);

// Adds a module-level function whose `self` is the module.
int add_function(PyObject* module, PyMethodDef* def);

// --- Heap types boxing a C++ value -------------------------------------------------------------

// Layout of an instance whose payload is a C++ `T`.
template <typename T>
struct Box {
  PyObject_HEAD
  T value;
};

template <typename T>
T& unbox(PyObject* self) {
  return reinterpret_cast<Box<T>*>(self)->value;
}

// Creates an instance of `type` holding `value`. Returns nullptr with an error set on failure.
template <typename T>
PyObject* box(PyTypeObject* type, T value) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  new (&unbox<T>(self)) T(std::move(value));
  return self;
}

// The `tp_dealloc` of a boxed type: destroys the C++ value, frees the object, drops the type.
template <typename T>
void box_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  unbox<T>(self).~T();
  auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_object(self);
  Py_DECREF(type);
}

// A heap type created once per process from its spec, on first use.
class TypeCell {
 public:
  explicit TypeCell(PyType_Spec* spec) : spec_(spec) {}
  // The type object (borrowed; lives for the process). nullptr with an error set on failure.
  PyTypeObject* get();
  // Creates the type if needed and adds it to `module` under its short name.
  int add_to(PyObject* module);

 private:
  PyType_Spec* spec_;
  PyObject* type_ = nullptr;
};

}  // namespace vorel::py
