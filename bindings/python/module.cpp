// The extension module `vorel._vorel`: multi-phase initialisation and the exec step, which
// registers everything the module exposes in one fixed order. Importing the module starts no
// thread and no network activity: the runtime starts with the first call that needs it.
#include <Python.h>

#include "bindings/python/glue/error.h"
#include "bindings/python/glue/py.h"
#include "bindings/python/registration.h"

namespace vorel::py {
namespace {

constexpr const char* kVersion = "0.3.337";

int exec_module(PyObject* module) {
  return barrier([&]() -> int {
    // 1. The object handed to us must be a module.
    if (!PyModule_Check(module)) {
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyModule'",
                   type_name(module).c_str());
      return -1;
    }
    // 2. VERSION.
    if (PyModule_AddStringConstant(module, "VERSION", kVersion) < 0) return -1;
    // 3. MeshError, BlobNotFound, DocNotFound, ConnectionError, TicketError.
    if (register_exceptions(module) < 0) return -1;
    // 4. Classes, in table order.
    if (register_node_class(module) < 0) return -1;
    if (register_net_classes(module) < 0) return -1;
    if (register_node_reactor_classes(module) < 0) return -1;
    // 5. Functions, in table order.
    if (register_net_functions(module) < 0) return -1;
    if (register_node_reactor_functions(module) < 0) return -1;
    // 6. Call handle: VorelCall, StreamAcquireError, RECV_OK, RECV_END_OF_STREAM, RECV_TIMEOUT.
    if (register_call(module) < 0) return -1;
    // 7. Blob result classes, BlobsClient, blobs_client.
    if (register_blobs(module) < 0) return -1;
    // 8. Documents, gossip, hooks, then the contract submodule, tickets and crypto.
    if (register_docs(module) < 0) return -1;
    if (register_gossip(module) < 0) return -1;
    if (register_hooks(module) < 0) return -1;
    if (register_contract(module) < 0) return -1;
    if (register_ticket(module) < 0) return -1;
    if (register_crypto(module) < 0) return -1;
    return 0;
  });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_vorel",
    "Native core of the vorel peer-to-peer RPC framework.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace vorel::py

PyMODINIT_FUNC PyInit__vorel(void) { return PyModuleDef_Init(&vorel::py::module_def); }
