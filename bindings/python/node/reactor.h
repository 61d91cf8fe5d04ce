// The Python face of the reactor: ReactorHandle, ReactorEvent, ReactorResponseSender,
// ReactorRequestReceiver, ReactorCancelFlag, ReactorFeeder and `create_reactor`.
#pragma once

#include <Python.h>

namespace vorel::py {

// Adds the six reactor classes to `module` in registration order.
int add_reactor_classes(PyObject* module);

// `start_reactor(node, channel_capacity)` and `create_reactor(channel_capacity)`: module
// functions (METH_FASTCALL | METH_KEYWORDS).
extern PyMethodDef start_reactor_def;
extern PyMethodDef create_reactor_def;

}  // namespace vorel::py
