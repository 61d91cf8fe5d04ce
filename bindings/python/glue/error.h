// The module's exception types and the one conversion of core failures to Python exceptions.
//
// The types are created once per process, on first access, and shared by every module object
// (a test-only extension adopts the types of `vorel._vorel` so that both raise the same classes).
// GIL: held.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace vorel::py {

struct ExceptionTypes {
  PyObject* mesh_error;            // "vorel.MeshError", base Exception
  PyObject* blob_not_found;        // "vorel.BlobNotFound", base MeshError
  PyObject* doc_not_found;         // "vorel.DocNotFound", base MeshError
  PyObject* connection_error;      // "vorel.ConnectionError", base MeshError
  PyObject* ticket_error;          // "vorel.TicketError", base MeshError
  PyObject* stream_acquire_error;  // "vorel.StreamAcquireError", base Exception
};

// The process-wide exception types; created on first call. Failing to create them is fatal.
const ExceptionTypes& exception_types();

// Makes this module use the exception types found on `vorel_module` instead of creating its
// own. Returns -1 with an error set when one is missing.
int adopt_exception_types(PyObject* vorel_module);

// Adds MeshError and its four subclasses to `module`, MeshError first.
int register_exceptions(PyObject* module);

// Sets a MeshError whose only argument is the failure's display text (the outermost message)
// and returns nullptr, so that callers can `return err_to_py(...)`.
PyObject* err_to_py(std::string_view message);
PyObject* err_to_py(const Error& error);

// Sets a ValueError whose message is the failure's display text and returns nullptr: the rule of
// the contract, ticket, envelope and crypto functions.
PyObject* err_to_value(const Error& error);

// Sets `type` with `message` and returns nullptr.
PyObject* raise(PyObject* type, std::string_view message);

}  // namespace vorel::py
