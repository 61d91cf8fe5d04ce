// Declared methods: one line per Python method, function or getter gives its name, parameters,
// text signature and docstring, and the C++ function that does the work takes typed values.
// Parsing, conversion (convert.h), the exception barrier and the result's conversion are done
// here, once, so a binding file holds only what the method does.
//
//   // connect($self, node_id, alpn): the client, then the arguments in order.
//   PyObject* connect(const router::CoreEndpoint& client, std::string node_id, ByteArg alpn) {
//     return to_awaitable(connect_operation(client, std::move(node_id), alpn.to_vector()));
//   }
//   bool has_hooks(const router::CoreEndpoint& client) { return client.has_hooks(); }
//
//   PyMethodDef client_methods[] = {
//       method<"connect(node_id, alpn)", connect>("Connect to a remote node ..."),
//       method<"has_hooks()", has_hooks>("Returns whether hooks are enabled ..."),
//       kEndOfMethods,
//   };
//   PyGetSetDef info_getset[] = {
//       attribute<&ConnectionInfo::bytes_sent>("bytes_sent", "Total UDP bytes sent ..."),
//       kEndOfGetters,
//   };
//
// The signature text is the Python one without `$self`: `method` writes "connect($self, node_id,
// alpn)\n--\n\n" ahead of the docstring, `static_method` and `function` write it as given. A
// `/` is kept in the text ("to_dict(/)" gives "to_dict($self, /)"); a parameter written with a
// default ("timeout_ms=0") may be left out, and the C++ parameter then keeps its type's default
// value (so "x=None" with `std::optional<T>` gives nullopt whether absent or None). The number
// of parameters in the text must match the C++ function's: a mismatch does not compile.
//
// The C++ function: for `method`, its first parameter is the instance, as the boxed value
// (`const T&` or `T&`, unboxed from `self`) or as `PyObject*`; `static_method` and `function`
// take none. The rest are the Python parameters in order, each converted by `from_py` for its
// type, in order, stopping at the first failure. It returns a new reference (`PyObject*`,
// nullptr with an error set), nothing (None), or a value that `to_py` converts.
//
// With no parameters a method is METH_NOARGS (the interpreter's own "takes no arguments"); with
// any it is METH_FASTCALL | METH_KEYWORDS with parse_args' messages, which name the method.
// Anything that fits none of this (a method sharing another's parse, a hand-built `tp_call`)
// stays hand-written with args.h.
//
// GIL: every entry runs with the GIL held, as the interpreter calls it; the C++ function must
// not wait for the runtime (hand the wait to the bridge) and must not release the GIL while it
// holds a borrowed argument such as ByteArg or BytesObject.
#pragma once

#include <Python.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/python/glue/args.h"
#include "bindings/python/glue/convert.h"
#include "bindings/python/glue/py.h"

namespace vorel::py {

// The Python signature of a declared method, as a template argument: "name(a, b=0)".
template <size_t N>
struct Signature {
  char text[N];
  consteval Signature(const char (&literal)[N]) { std::copy_n(literal, N, text); }

  consteval size_t name_length() const {
    size_t i = 0;
    while (text[i] != '(') ++i;
    return i;
  }
  // The parameters in the text, the `/` marker not counted.
  consteval size_t parameter_count() const {
    size_t count = 0;
    bool in_name = false;
    for (size_t i = name_length() + 1; text[i] != ')'; ++i) {
      const char c = text[i];
      if (c == ',') {
        in_name = false;
      } else if (c != ' ' && c != '/' && !in_name) {
        in_name = true;
        ++count;
      }
    }
    return count;
  }
};

namespace detail {

// The parameter names of a signature and how many lead without a default. Built once per
// signature (the name strings live with it).
struct ParameterTable {
  explicit ParameterTable(const char* signature);
  std::string name;
  std::vector<std::string> names;
  std::vector<const char*> name_pointers;
  size_t required = 0;
};

// The docstring the interpreter reads the text signature from: "name(<self>params)\n--\n\ndoc".
// Kept for the process, like the method tables that point to it.
const char* signature_doc(const char* signature, bool with_self, const char* doc);

template <typename F>
struct FunctionTraits;
template <typename R, typename... A>
struct FunctionTraits<R (*)(A...)> {
  using Result = R;
  using Arguments = std::tuple<A...>;
};

template <typename T>
inline constexpr bool kIsPyObject = std::is_same_v<std::remove_cvref_t<T>, PyObject*>;

// The instance argument: `self` itself, or the value its box holds.
template <typename Self>
decltype(auto) self_argument(PyObject* self) {
  if constexpr (kIsPyObject<Self>) {
    return self;
  } else {
    return (unbox<std::remove_cvref_t<Self>>(self));
  }
}

// Converts the result of the C++ function to a new reference.
template <typename Call>
PyObject* result_of(Call&& call) {
  using R = decltype(call());
  if constexpr (std::is_void_v<R>) {
    call();
    Py_RETURN_NONE;
  } else if constexpr (kIsPyObject<R>) {
    return call();
  } else {
    return to_py(call());
  }
}

template <typename Tuple, size_t... I>
bool convert_arguments(PyObject* const* argv, const ParameterTable& table, Tuple& values,
                       std::index_sequence<I...>) {
  // Absent (defaulted) parameters keep their value; the first failure stops the rest.
  return ((argv[I] == nullptr || from_py(argv[I], table.name_pointers[I], std::get<I>(values))) &&
          ...);
}

// The entry points of one declared method. `kWithSelf`: the C++ function's first parameter is
// the instance.
template <Signature S, auto Body, bool kWithSelf>
struct Entry {
  using Traits = FunctionTraits<decltype(Body)>;
  using AllArguments = typename Traits::Arguments;
  static constexpr size_t kSkip = kWithSelf ? 1 : 0;
  static constexpr size_t kCount = std::tuple_size_v<AllArguments> - kSkip;
  static_assert(kCount == S.parameter_count(),
                "the signature text and the C++ function have different parameter counts");

  template <size_t... I>
  static auto value_tuple(std::index_sequence<I...>)
      -> std::tuple<std::remove_cvref_t<std::tuple_element_t<I + kSkip, AllArguments>>...>;
  using Values = decltype(value_tuple(std::make_index_sequence<kCount>()));

  static const ParameterTable& table() {
    // Kept for the process, like the method tables: no destructor runs at exit.
    static const ParameterTable& parameters = *new ParameterTable(S.text);
    return parameters;
  }

  template <size_t... I>
  static PyObject* invoke(PyObject* self, Values& values, std::index_sequence<I...>) {
    return result_of([&]() -> decltype(auto) {
      if constexpr (kWithSelf) {
        using Self = std::tuple_element_t<0, AllArguments>;
        return Body(self_argument<Self>(self), std::move(std::get<I>(values))...);
      } else {
        return Body(std::move(std::get<I>(values))...);
      }
    });
  }

  static PyObject* no_arguments(PyObject* self, PyObject*) {
    return barrier([&]() -> PyObject* {
      Values values;
      return invoke(self, values, std::index_sequence<>());
    });
  }

  static PyObject* fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    return barrier([&]() -> PyObject* {
      const ParameterTable& parameters = table();
      std::array<PyObject*, kCount> argv{};  // borrowed
      if (!parse_args(parameters.name.c_str(), parameters.name_pointers, parameters.required, args,
                      nargs, kwnames, argv.data())) {
        return nullptr;
      }
      Values values;
      if (!convert_arguments(argv.data(), parameters, values, std::make_index_sequence<kCount>())) {
        return nullptr;
      }
      return invoke(self, values, std::make_index_sequence<kCount>());
    });
  }

  static PyMethodDef def(const char* doc, int extra_flags) {
    const char* name = table().name.c_str();
    const char* text = signature_doc(S.text, kWithSelf, doc);
    if constexpr (kCount == 0) {
      return {name, no_arguments, METH_NOARGS | extra_flags, text};
    } else {
      return {name, reinterpret_cast<PyCFunction>(fast),
              METH_FASTCALL | METH_KEYWORDS | extra_flags, text};
    }
  }
};

// The box type of a getter's source: the class of a member pointer, or the parameter of a
// function taking the boxed value.
template <auto Source>
struct GetterTraits;
template <typename T, typename M, M T::*Member>
requires(!std::is_function_v<M>) struct GetterTraits<Member> {
  using Boxed = T;
  static decltype(auto) read(const T& boxed) { return (boxed.*Member); }
};
template <typename T, typename R, R (T::*Method)() const>
struct GetterTraits<Method> {
  using Boxed = T;
  static decltype(auto) read(const T& boxed) { return (boxed.*Method)(); }
};
template <typename T, typename R, R (*Function)(const T&)>
struct GetterTraits<Function> {
  using Boxed = T;
  static decltype(auto) read(const T& boxed) { return Function(boxed); }
};

}  // namespace detail

// A method of a class: `Body(self, params...)`.
template <Signature S, auto Body>
PyMethodDef method(const char* doc) {
  return detail::Entry<S, Body, true>::def(doc, 0);
}

// A static method of a class: `Body(params...)`.
template <Signature S, auto Body>
PyMethodDef static_method(const char* doc) {
  return detail::Entry<S, Body, false>::def(doc, METH_STATIC);
}

// A module function (or a submodule's): `Body(params...)`.
template <Signature S, auto Body>
PyMethodDef function(const char* doc) {
  return detail::Entry<S, Body, false>::def(doc, 0);
}

inline constexpr PyMethodDef kEndOfMethods = {nullptr, nullptr, 0, nullptr};

// A read-only attribute from a member pointer (`&T::field`, or `&T::accessor` of a const
// member function) or a function of the boxed value (`R f(const T&)`), converted by `to_py`.
template <auto Source>
PyGetSetDef attribute(const char* name, const char* doc) {
  using Traits = detail::GetterTraits<Source>;
  ::getter get = [](PyObject* self, void*) -> PyObject* {
    return barrier([&]() -> PyObject* {
      return detail::result_of(
          [&]() -> decltype(auto) { return Traits::read(unbox<typename Traits::Boxed>(self)); });
    });
  };
  return {name, get, nullptr, doc, nullptr};
}

inline constexpr PyGetSetDef kEndOfGetters = {nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace vorel::py
