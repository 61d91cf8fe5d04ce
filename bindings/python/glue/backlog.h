// A channel's backlog as Python sees it, for tests that show a bound at work: the values queued
// and the senders waiting for room. Both may have changed by the time the caller looks.
//
// GIL: held.
#pragma once

#include <Python.h>

#include "platform/runtime/channel.h"

namespace vorel::py {

// (values queued, senders waiting for room) of the channel `receiver` drains.
template <typename T>
PyObject* backlog_tuple(const runtime::Receiver<T>& receiver) {
  return Py_BuildValue("(nn)", Py_ssize_t(receiver.size()), Py_ssize_t(receiver.waiting_senders()));
}

}  // namespace vorel::py
