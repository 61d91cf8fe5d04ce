// Conversions chosen by C++ type, for declared methods (method.h) and attribute tables:
// `from_py(value, name, out)` fills `out` from a Python argument, `to_py(value)` builds the
// Python value of a result or attribute.
//
// `from_py` keeps the module's one rule for arguments (args.h): a wrong Python type raises
// TypeError naming the argument, an integer outside the C++ type's width raises OverflowError.
// It returns false with the Python error set on failure. The C++ type says which converter runs:
//
//   bool                      True or False only
//   uint8_t ... uint64_t      an int (or __index__) within the width; int32_t and int64_t too
//   double                    a float or an int
//   std::string               a str
//   std::vector<std::string>  a list or tuple of str
//   ByteArg                   bytes, bytearray, memoryview or a sequence of ints 0..255
//   std::vector<uint8_t>      what ByteArg takes, copied
//   BytesObject               a `bytes` object only (borrowed; bytearray refused)
//   std::optional<T>          None, or what T takes
//   Instance<T>               an instance of the class boxing T (the area declares the check)
//   Parsed<Input, Parse>      what Input takes, then parsed; a parse failure is kept (parsed.h)
//   PyObject*                 any object, borrowed (the C++ function checks it)
//
// A parameter type of an area's own (a struct in vorel::py, or `Instance<CoreType>`) gets its
// `from_py` overload in the area: the call is resolved where the method is instantiated, by
// argument-dependent lookup, so the overload must be reachable through the type's namespace.
// A bare core type (say `std::array<uint8_t, 32>`) is not: wrap it in a struct of the area.
//
// GIL: held for every function here.
#pragma once

#include <Python.h>

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/python/glue/args.h"
#include "bindings/python/glue/py.h"

namespace vorel::py {

// Bytes of a `bytes` object, borrowed from it: valid while the call's arguments live.
struct BytesObject : std::span<const uint8_t> {};

// An argument that must be an instance of the Python class boxing `T`. The area that owns the
// class declares `bool from_py(PyObject*, const char*, Instance<T>&)` next to its checker.
template <typename T>
struct Instance {
  const T* value = nullptr;
  const T& operator*() const { return *value; }
  const T* operator->() const { return value; }
};

// --- Arguments ---------------------------------------------------------------------------------

bool from_py(PyObject* value, const char* name, bool& out);
bool from_py(PyObject* value, const char* name, uint8_t& out);
bool from_py(PyObject* value, const char* name, uint16_t& out);
bool from_py(PyObject* value, const char* name, uint32_t& out);
bool from_py(PyObject* value, const char* name, uint64_t& out);
bool from_py(PyObject* value, const char* name, int32_t& out);
bool from_py(PyObject* value, const char* name, int64_t& out);
bool from_py(PyObject* value, const char* name, double& out);
bool from_py(PyObject* value, const char* name, std::string& out);
bool from_py(PyObject* value, const char* name, std::vector<std::string>& out);
bool from_py(PyObject* value, const char* name, ByteArg& out);
bool from_py(PyObject* value, const char* name, std::vector<uint8_t>& out);
bool from_py(PyObject* value, const char* name, BytesObject& out);
inline bool from_py(PyObject* value, const char*, PyObject*& out) {
  out = value;
  return true;
}

template <typename T>
bool from_py(PyObject* value, const char* name, std::optional<T>& out) {
  if (value == Py_None) {
    out.reset();
    return true;
  }
  T parsed{};
  if (!from_py(value, name, parsed)) return false;
  out = std::move(parsed);
  return true;
}

// --- Results and attributes: a new reference, or nullptr with the error set --------------------

inline PyObject* to_py(bool value) { return PyBool_FromLong(value); }
template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) PyObject* to_py(T value) {
  return PyLong_FromUnsignedLongLong(value);
}
template <std::signed_integral T>
PyObject* to_py(T value) {
  return PyLong_FromLongLong(value);
}
inline PyObject* to_py(double value) { return PyFloat_FromDouble(value); }
inline PyObject* to_py(std::string_view text) { return new_str(text); }
inline PyObject* to_py(const std::string& text) { return new_str(text); }
inline PyObject* to_py(const char* text) { return new_str(text); }  // not the bool overload
inline PyObject* to_py(std::span<const uint8_t> bytes) { return to_py_bytes(bytes); }
inline PyObject* to_py(const std::vector<uint8_t>& bytes) { return to_py_bytes(bytes); }
template <size_t N>
PyObject* to_py(const std::array<uint8_t, N>& bytes) {
  return to_py_bytes(bytes);
}
// A new list of str.
PyObject* to_py(const std::vector<std::string>& texts);

template <typename T>
PyObject* to_py(const std::optional<T>& value) {
  if (!value) Py_RETURN_NONE;
  return to_py(*value);
}

}  // namespace vorel::py
