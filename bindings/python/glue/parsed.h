// Arguments parsed into a core type at the call, the parse's failure kept rather than raised, for
// declared methods (method.h): the Python type is checked at the call like any other argument's,
// but a text that does not parse (a hash, an id, a mode) is reported where the core reported it
// when it parsed the texts itself, which for an operation is when it is awaited, after the node's
// closed check. So a closed node is reported before a malformed argument, and every argument's
// type is checked before any value is judged.
//
//   using HashText = Parsed<std::string, &blobs::parse_hash>;
//   PyObject* read_to_bytes(const CoreBlobsClient& client, HashText hash) {
//     return start(client, &CoreBlobsClient::read_to_bytes, hash);  // the area's start: below
//   }
//
// An area's `start` for awaitable operations checks `first_refusal` of its arguments, fails the
// awaitable with `refuse_when_awaited` when one did not parse, and passes the others on through
// `parsed_value`. A method that raises at the call instead reads the Parsed itself, like a
// Result.
//
// GIL: held for conversion; the awaitables run on the runtime like any other.
#pragma once

#include <Python.h>

#include <type_traits>
#include <utility>

#include "bindings/python/glue/bridge.h"
#include "bindings/python/glue/convert.h"
#include "platform/base/error.h"
#include "platform/runtime/task.h"

namespace vorel::py {

// An argument converted as `Input` (convert.h), then parsed by `Parse(input)` into a Result.
template <typename Input, auto Parse>
struct Parsed : std::invoke_result_t<decltype(Parse), const Input&> {
  using ParseResult = std::invoke_result_t<decltype(Parse), const Input&>;
};

template <typename Input, auto Parse>
bool from_py(PyObject* value, const char* name, Parsed<Input, Parse>& out) {
  Input input{};
  if (!from_py(value, name, input)) return false;
  static_cast<typename Parsed<Input, Parse>::ParseResult&>(out) = Parse(input);
  return true;
}

namespace detail {
template <typename T>
inline constexpr bool kIsParsed = false;
template <typename Input, auto Parse>
inline constexpr bool kIsParsed<Parsed<Input, Parse>> = true;

template <typename T>
const Error* refusal_of(const T& argument) {
  if constexpr (kIsParsed<T>) {
    return argument ? nullptr : &argument.error();
  } else {
    return nullptr;
  }
}
}  // namespace detail

// The error of the first argument that is a Parsed whose parse failed, in order; nullptr when
// there is none.
template <typename... Args>
const Error* first_refusal(const Args&... arguments) {
  const Error* refusal = nullptr;
  ((refusal = refusal != nullptr ? refusal : detail::refusal_of(arguments)), ...);
  return refusal;
}

// A Parsed argument's value (it must have parsed), or any other argument as it is.
template <typename T>
decltype(auto) parsed_value(T&& argument) {
  if constexpr (detail::kIsParsed<std::remove_cvref_t<T>>) {
    return *std::forward<T>(argument);
  } else {
    return std::forward<T>(argument);
  }
}

// Fails with MeshError when awaited: "node is closed" when `target` (a service client or a
// document: anything with `check_open()`) is closed by then, else `refusal`.
template <typename Target>
runtime::Task<PyBuilder> refuse(Target target, Error refusal) {
  if (Status open = target.check_open(); !open) co_return mesh_error_result(open.error());
  co_return mesh_error_result(std::move(refusal));
}

// An awaitable for an argument that did not parse. The awaitable holds its own copy of `target`.
template <typename Target>
PyObject* refuse_when_awaited(const Target& target, Error refusal) {
  return to_awaitable(refuse(target, std::move(refusal)));
}

}  // namespace vorel::py
