// The call handle's registration: the exception raised when a pooled stream cannot be acquired
// and the result codes of `recv_frame`.
#include "bindings/python/error.h"
#include "bindings/python/py.h"
#include "bindings/python/registration.h"

namespace vorel::py {

inline constexpr long RECV_OK = 0;
inline constexpr long RECV_END_OF_STREAM = 1;
inline constexpr long RECV_TIMEOUT = 2;

int register_call(PyObject* module) {
  if (add_object(module, "StreamAcquireError", exception_types().stream_acquire_error) < 0) return -1;
  if (PyModule_AddIntConstant(module, "RECV_OK", RECV_OK) < 0) return -1;
  if (PyModule_AddIntConstant(module, "RECV_END_OF_STREAM", RECV_END_OF_STREAM) < 0) return -1;
  return PyModule_AddIntConstant(module, "RECV_TIMEOUT", RECV_TIMEOUT);
}

}  // namespace vorel::py
