/*
 * Turns a Python argument into a C++ value, the overload being picked by the type of `out`, and
 * builds a Python list from strings. A converter that yields an empty optional has already set the
 * Python error, so the overloads just return false and leave `out` as it was. Where the optional's
 * value fits as it is, `store` does this; int32_t, the copied byte vector and BytesObject add a
 * step of their own.
 */
#include "bindings/python/glue/convert.h"

#include <limits>

namespace vorel::py {
namespace {

// Stores a converter's outcome; false (error set) when it had none.
template <typename T, typename U>
bool store(std::optional<U> parsed, T& out) {
  if (!parsed) return false;
  out = std::move(*parsed);
  return true;
}

}  // namespace

bool from_py(PyObject* value, const char* name, bool& out) {
  return store(to_bool(value, name), out);
}
bool from_py(PyObject* value, const char* name, uint8_t& out) {
  return store(to_uint<uint8_t>(value, name), out);
}
bool from_py(PyObject* value, const char* name, uint16_t& out) {
  return store(to_uint<uint16_t>(value, name), out);
}
bool from_py(PyObject* value, const char* name, uint32_t& out) {
  return store(to_uint<uint32_t>(value, name), out);
}
bool from_py(PyObject* value, const char* name, uint64_t& out) {
  return store(to_u64(value, name), out);
}
bool from_py(PyObject* value, const char* name, int32_t& out) {
  auto wide = to_i64(value, name);
  if (!wide) return false;
  // to_i64 covers the 64-bit range, so the width is checked before the narrowing cast: 2147483647
  // passes, 2147483648 raises and leaves `out` alone.
  if (*wide < std::numeric_limits<int32_t>::min() || *wide > std::numeric_limits<int32_t>::max()) {
    raise_out_of_range(name, 32, true);
    return false;
  }
  out = int32_t(*wide);
  return true;
}
bool from_py(PyObject* value, const char* name, int64_t& out) {
  return store(to_i64(value, name), out);
}
bool from_py(PyObject* value, const char* name, double& out) {
  return store(to_double(value, name), out);
}
bool from_py(PyObject* value, const char* name, std::string& out) {
  return store(to_string(value, name), out);
}
bool from_py(PyObject* value, const char* name, std::vector<std::string>& out) {
  return store(to_string_list(value, name), out);
}
bool from_py(PyObject* value, const char* name, ByteArg& out) {
  return store(to_bytes(value, name), out);
}
bool from_py(PyObject* value, const char* name, std::vector<uint8_t>& out) {
  auto parsed = to_bytes(value, name);
  if (!parsed) return false;
  out = parsed->to_vector();
  return true;
}
bool from_py(PyObject* value, const char* name, BytesObject& out) {
  auto parsed = to_bytes_object(value, name);
  if (!parsed) return false;
  // The braces initialize the span base, which holds a pointer and a length, not the bytes.
  out = BytesObject{*parsed};
  return true;
}

PyObject* to_py(const std::vector<std::string>& texts) {
  Ref list = Ref::steal(PyList_New(Py_ssize_t(texts.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < texts.size(); ++i) {
    PyObject* item = new_str(texts[i]);
    if (item == nullptr) return nullptr;
    // PyList_SetItem takes over the reference to `item`, so nothing is released here. When a later
    // string fails, dropping `list` also drops the items already placed.
    PyList_SetItem(list.get(), Py_ssize_t(i), item);
  }
  return list.release();
}

}  // namespace vorel::py
