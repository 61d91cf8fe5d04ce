// The registration functions of the binding files, called by the module's exec step in the
// order of the module's registration table. Each returns 0, or -1 with a Python error set.
#pragma once

#include <Python.h>

namespace vorel::py {

int register_call(PyObject* module);      // VorelCall, StreamAcquireError, RECV_* constants
int register_contract(PyObject* module);  // the `contract` submodule

}  // namespace vorel::py
