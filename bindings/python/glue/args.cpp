/*
 * Turns the Python objects handed to a binding function into C++ values. A call first goes through
 * parse_args, or through parse_new_args, which rearranges a tuple and dict into the same flat
 * layout, and ends with one borrowed pointer per parameter, null where an optional one was left
 * out. The converters then take these pointers one at a time, so a null slot has to be handled
 * before converting. Failure is signalled twice, by the empty or false return and by the pending
 * Python exception, so a caller only has to return at once.
 */
#include "bindings/python/glue/args.h"

#include <cstring>
#include <vector>

#include "bindings/python/glue/py.h"

namespace vorel::py {

// `out` needs room for names.size() pointers, and `required` must not exceed that number. After a
// failure `out` may be partly filled.
bool parse_args(const char* function, std::span<const char* const> names, size_t required,
                PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  const size_t count = names.size();
  // Counts positional arguments only. Surplus keywords need no count: each is either unknown or
  // repeats a filled slot, and the loop below refuses both.
  if (size_t(nargs) > count) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zu argument%s (%zd given)", function, count,
                 count == 1 ? "" : "s", nargs);
    return false;
  }
  // Clears the slots beyond the positional ones, because null is what the duplicate and missing
  // checks below read as "not given".
  for (size_t i = 0; i < count; ++i) out[i] = i < size_t(nargs) ? args[i] : nullptr;

  const Py_ssize_t keywords = kwnames ? PyTuple_Size(kwnames) : 0;
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* key = PyTuple_GetItem(kwnames, k);
    Py_ssize_t size = 0;
    const char* key_text = PyUnicode_AsUTF8AndSize(key, &size);
    if (key_text == nullptr) return false;
    size_t index = 0;
    for (const char* name : names) {
      if (std::strcmp(name, key_text) == 0) break;
      ++index;
    }
    // The search ran through all names without a match.
    if (index == count) {
      PyErr_Format(PyExc_TypeError, "'%s' is an invalid keyword argument for %s()", key_text,
                   function);
      return false;
    }
    if (out[index] != nullptr) {
      PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zu)",
                   function, key_text, index + 1);
      return false;
    }
    // Keyword values follow the positional ones in `args`, in the order of `kwnames`. With names
    // a, b, c and a call f(1, c=3), nargs is 1 and args is {1, 3}; c has index 2, so out becomes
    // {1, null, 3}.
    out[index] = args[nargs + k];
  }
  for (size_t i = 0; i < required; ++i) {
    if (out[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", function,
                   names[i], i + 1);
      return false;
    }
  }
  return true;
}

// The pointers in `out` refer to the caller's objects, not to `flat`, so they remain usable after
// `flat` is gone, for as long as `args` and `kwargs` hold those objects.
bool parse_new_args(const char* function, std::span<const char* const> names, size_t required,
                    PyObject* args, PyObject* kwargs, PyObject** out) {
  const Py_ssize_t nargs = PyTuple_Size(args);
  const Py_ssize_t nkw = kwargs ? PyDict_Size(kwargs) : 0;
  std::vector<PyObject*> flat;  // borrowed: the tuple and dict outlive the call
  flat.reserve(size_t(nargs + nkw));
  for (Py_ssize_t i = 0; i < nargs; ++i) flat.push_back(PyTuple_GetItem(args, i));
  Ref kwnames;
  if (nkw > 0) {
    kwnames = Ref::steal(PyTuple_New(nkw));
    if (!kwnames) return false;
    PyObject *key, *value;
    Py_ssize_t position = 0, k = 0;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      // PyDict_Next lends the key while PyTuple_SetItem takes over a reference, so the tuple needs
      // one of its own.
      Py_INCREF(key);
      PyTuple_SetItem(kwnames.get(), k++, key);
      // Pushed in the same step as its key, which keeps value nargs + k paired with name k.
      flat.push_back(value);
    }
  }
  return parse_args(function, names, required, flat.data(), nargs, kwnames.get(), out);
}

void raise_wrong_type(PyObject* value, const char* argument, const char* expected) {
  PyErr_Format(PyExc_TypeError, "argument '%s': expected %s, got %s", argument, expected,
               type_name(value).c_str());
}

void raise_out_of_range(const char* argument, int bits, bool is_signed) {
  PyErr_Format(PyExc_OverflowError, "argument '%s': value out of range for %d-bit %s integer",
               argument, bits, is_signed ? "signed" : "unsigned");
}

// Clearing the source's flag leaves exactly one object to release the buffer.
ByteArg::ByteArg(ByteArg&& other) noexcept
    : view_(other.view_), has_view_(std::exchange(other.has_view_, false)),
      owned_(std::move(other.owned_)) {}

ByteArg& ByteArg::operator=(ByteArg&& other) noexcept {
  // Without this check a self-move would release the buffer and then go on exposing it.
  if (this != &other) {
    if (has_view_) PyBuffer_Release(&view_);
    view_ = other.view_;
    has_view_ = std::exchange(other.has_view_, false);
    owned_ = std::move(other.owned_);
  }
  return *this;
}

ByteArg::~ByteArg() {
  if (has_view_) PyBuffer_Release(&view_);
}

// The result points into the buffer or into `owned_`, so it must not outlive this object's hold on
// them.
std::span<const uint8_t> ByteArg::span() const {
  if (has_view_) return {static_cast<const uint8_t*>(view_.buf), size_t(view_.len)};
  return owned_;
}

// A memoryview over bytes gives nullptr too, since its view names the memoryview as the exporter.
// Subclasses of bytes are excluded by the exact check.
PyObject* ByteArg::immutable_source() const {
  return has_view_ && view_.obj != nullptr && PyBytes_CheckExact(view_.obj) ? view_.obj : nullptr;
}

namespace {

// An element of a byte sequence: an int 0..255.
std::optional<uint8_t> byte_element(PyObject* item, const char* argument) {
  if (!PyLong_Check(item)) {
    raise_wrong_type(item, argument, "bytes or a sequence of ints");
    return std::nullopt;
  }
  long value = PyLong_AsLong(item);
  // An int too large for long, such as 2**100, reports -1 with an error set. Dropping that error
  // and keeping -1 lets the range check below raise the same OverflowError as for 256 or -5.
  if (value == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    value = -1;
  }
  if (value < 0 || value > 255) {
    raise_out_of_range(argument, 8, false);
    return std::nullopt;
  }
  return uint8_t(value);
}

}  // namespace

std::optional<ByteArg> to_bytes(PyObject* value, const char* argument) {
  ByteArg result;
  // A str is itself a sequence, so without this test an empty one would pass the loop below as
  // zero bytes.
  if (PyUnicode_Check(value)) {
    raise_wrong_type(value, argument, "bytes");
    return std::nullopt;
  }
  if (PyObject_CheckBuffer(value)) {
    if (PyObject_GetBuffer(value, &result.view_, PyBUF_SIMPLE) == 0) {
      // Set only once the buffer is acquired, so that the destructor never releases a view that
      // was not filled.
      result.has_view_ = true;
      return result;
    }
    PyErr_Clear();  // e.g. a non-contiguous view: fall back to the sequence path
  }
  if (!PySequence_Check(value)) {
    raise_wrong_type(value, argument, "bytes");
    return std::nullopt;
  }
  const Py_ssize_t size = PySequence_Size(value);
  // An object can pass as a sequence and still have no length; the error from the size call is
  // left in place.
  if (size < 0) return std::nullopt;
  result.owned_.reserve(size_t(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(value, i));
    if (!item) return std::nullopt;
    auto byte = byte_element(item.get(), argument);
    if (!byte) return std::nullopt;
    result.owned_.push_back(*byte);
  }
  return result;
}

std::optional<std::span<const uint8_t>> to_bytes_object(PyObject* value, const char* argument) {
  if (!PyBytes_Check(value)) {
    raise_wrong_type(value, argument, "bytes");
    return std::nullopt;
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(value, &data, &size) < 0) return std::nullopt;
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), size_t(size));
}

namespace {

// The int value of `value` (via __index__), or null with TypeError naming the argument.
Ref index_of(PyObject* value, const char* argument) {
  if (PyLong_Check(value)) return Ref::borrow(value);
  // Refused before __index__ is tried, so even a float, str or bytes subclass defining it is
  // rejected.
  if (PyFloat_Check(value) || PyUnicode_Check(value) || PyBytes_Check(value)) {
    raise_wrong_type(value, argument, "int");
    return {};
  }
  Ref index = Ref::steal(PyNumber_Index(value));
  if (!index) {
    // Whatever PyNumber_Index raised, including an exception from the object's own __index__, is
    // replaced by the uniform TypeError.
    PyErr_Clear();
    raise_wrong_type(value, argument, "int");
  }
  return index;
}

}  // namespace

std::optional<uint64_t> to_u64(PyObject* value, const char* argument) {
  Ref index = index_of(value, argument);
  if (!index) return std::nullopt;
  const unsigned long long result = PyLong_AsUnsignedLongLong(index.get());
  // 2**64 - 1 is a valid value that equals the error marker, so only a pending exception tells
  // them apart. Negative ints fail here as well and are reported as out of range.
  if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    raise_out_of_range(argument, 64, false);
    return std::nullopt;
  }
  return uint64_t(result);
}

std::optional<int64_t> to_i64(PyObject* value, const char* argument) {
  Ref index = index_of(value, argument);
  if (!index) return std::nullopt;
  const long long result = PyLong_AsLongLong(index.get());
  // A plain -1 is valid; it is an error only with an exception pending.
  if (result == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    raise_out_of_range(argument, 64, true);
    return std::nullopt;
  }
  return int64_t(result);
}

std::optional<double> to_double(PyObject* value, const char* argument) {
  // bool is a subclass of int, so True becomes 1.0. Objects that merely define __float__ are
  // refused.
  if (!PyFloat_Check(value) && !PyLong_Check(value)) {
    raise_wrong_type(value, argument, "float");
    return std::nullopt;
  }
  const double result = PyFloat_AsDouble(value);
  // An int too large for a double keeps the interpreter's own OverflowError, which does not name
  // the argument.
  if (result == -1.0 && PyErr_Occurred()) return std::nullopt;
  return result;
}

std::optional<bool> to_bool(PyObject* value, const char* argument) {
  // Strict, with no truth testing: 0, 1 and None are refused.
  if (!PyBool_Check(value)) {
    raise_wrong_type(value, argument, "bool");
    return std::nullopt;
  }
  return value == Py_True;
}

std::optional<std::string> to_string(PyObject* value, const char* argument) {
  if (!PyUnicode_Check(value)) {
    raise_wrong_type(value, argument, "str");
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value, &size);
  // Text with lone surrogates has no UTF-8 form and fails here with the interpreter's error.
  if (text == nullptr) return std::nullopt;
  // The explicit size keeps embedded NUL characters.
  return std::string(text, size_t(size));
}

std::optional<std::vector<std::string>> to_string_list(PyObject* value, const char* argument) {
  if (!PyList_Check(value) && !PyTuple_Check(value)) {
    raise_wrong_type(value, argument, "a list of str");
    return std::nullopt;
  }
  const Py_ssize_t size = PySequence_Size(value);
  std::vector<std::string> result;
  result.reserve(size_t(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(value, i));
    if (!item) return std::nullopt;
    // One bad element fails the whole list; the error names the list's argument, not the element's
    // position.
    auto text = to_string(item.get(), argument);
    if (!text) return std::nullopt;
    result.push_back(std::move(*text));
  }
  return result;
}

}  // namespace vorel::py
