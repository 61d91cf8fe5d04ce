// The `progress` parameter of transfers: a callable given (done_bytes, total_bytes) from the
// event loop, at most ten times a second, by vorel._progress.follow around the transfer's
// awaitable. The native side only says how far the transfer is when asked.
#pragma once

#include <Python.h>

#include <cstdint>
#include <functional>
#include <utility>

namespace vorel::py {

using ProgressReader = std::function<std::pair<uint64_t, uint64_t>()>;

// Whether a `progress` argument asks for progress: given and not None.
inline bool wants_progress(PyObject* progress) { return progress && progress != Py_None; }

// Checks that `progress` can be called; TypeError "progress must be callable" otherwise.
bool check_progress(PyObject* progress);

// The awaitable that runs `awaitable` (a new reference, taken over) and reports `read()` to
// `progress` as it goes. nullptr with an error set on failure.
PyObject* with_progress(PyObject* awaitable, PyObject* progress, ProgressReader read);

}  // namespace vorel::py
