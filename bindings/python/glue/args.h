// Argument parsing and conversion for the binding layer, by one rule for the whole module:
// a wrong Python type raises TypeError naming the argument and the expected type; an integer
// outside its declared width raises OverflowError; byte arguments take bytes, bytearray,
// memoryview or any sequence of ints 0..255, and refuse str.
//
// Every converter returns nullopt (or false) with the Python error set on failure.
// GIL: held.
#pragma once

#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vorel::py {

// Parses the arguments of a METH_FASTCALL | METH_KEYWORDS function into `out` (borrowed; null for
// absent optional arguments), with the interpreter's own messages for missing, surplus,
// duplicated and unknown arguments. `names` lists the parameters in order; the first `required`
// are mandatory.
bool parse_args(const char* function, std::span<const char* const> names, size_t required,
                PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);
inline bool parse_args(const char* function, std::initializer_list<const char*> names,
                       size_t required, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       PyObject** out) {
  return parse_args(function, std::span(names.begin(), names.size()), required, args, nargs,
                    kwnames, out);
}

// As `parse_args`, for the tuple and dict a type's `tp_new` receives.
bool parse_new_args(const char* function, std::span<const char* const> names, size_t required,
                    PyObject* args, PyObject* kwargs, PyObject** out);
inline bool parse_new_args(const char* function, std::initializer_list<const char*> names,
                           size_t required, PyObject* args, PyObject* kwargs, PyObject** out) {
  return parse_new_args(function, std::span(names.begin(), names.size()), required, args, kwargs,
                        out);
}

// Bytes borrowed from a buffer (bytes, bytearray, contiguous memoryview) or copied out of a
// sequence of ints. Move-only; releases the buffer on destruction.
class ByteArg {
 public:
  ByteArg() = default;
  ByteArg(ByteArg&& other) noexcept;
  ByteArg& operator=(ByteArg&& other) noexcept;
  ByteArg(const ByteArg&) = delete;
  ~ByteArg();

  std::span<const uint8_t> span() const;
  std::vector<uint8_t> to_vector() const { return {span().begin(), span().end()}; }
  // The `bytes` object the bytes are borrowed from, which nobody can change; nullptr for any
  // other source.
  PyObject* immutable_source() const;

 private:
  friend std::optional<ByteArg> to_bytes(PyObject*, const char*);
  Py_buffer view_{};
  bool has_view_ = false;
  std::vector<uint8_t> owned_;
};

std::optional<ByteArg> to_bytes(PyObject* value, const char* argument);

// Bytes of a `bytes` object only (borrowed; valid while `value` lives). Anything else, bytearray
// included, raises TypeError naming the argument.
std::optional<std::span<const uint8_t>> to_bytes_object(PyObject* value, const char* argument);

// Integers: accept int and objects with __index__ (bool included), refuse float and str.
std::optional<uint64_t> to_u64(PyObject* value, const char* argument);
std::optional<int64_t> to_i64(PyObject* value, const char* argument);

template <typename T>
std::optional<T> to_uint(PyObject* value, const char* argument);

std::optional<double> to_double(PyObject* value, const char* argument);
std::optional<bool> to_bool(PyObject* value, const char* argument);
std::optional<std::string> to_string(PyObject* value, const char* argument);
// A list or tuple of str; a str itself is refused the same way as any other wrong type.
std::optional<std::vector<std::string>> to_string_list(PyObject* value, const char* argument);

// Raises TypeError "argument 'NAME': expected EXPECTED, got TYPE".
void raise_wrong_type(PyObject* value, const char* argument, const char* expected);
// Raises OverflowError "argument 'NAME': value out of range for BITS-bit unsigned integer".
void raise_out_of_range(const char* argument, int bits, bool is_signed);

template <typename T>
std::optional<T> to_uint(PyObject* value, const char* argument) {
  static_assert(std::is_unsigned_v<T>);
  auto wide = to_u64(value, argument);
  if (!wide) return std::nullopt;
  if (*wide > std::numeric_limits<T>::max()) {
    raise_out_of_range(argument, std::numeric_limits<T>::digits, false);
    return std::nullopt;
  }
  return static_cast<T>(*wide);
}

}  // namespace vorel::py
