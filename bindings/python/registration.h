// The registration functions of the binding files, called by the module's exec step in the
// order of the module's registration table. Each returns 0, or -1 with a Python error set.
#pragma once

#include <Python.h>

namespace vorel::py {

int register_call(PyObject* module);      // VorelCall, StreamAcquireError, RECV_* constants
int register_contract(PyObject* module);  // the `contract` submodule
int register_ticket(PyObject* module);    // VorelTicket
int register_crypto(PyObject* module);    // envelopes, capabilities, Ed25519, BLAKE3, HPKE

}  // namespace vorel::py
