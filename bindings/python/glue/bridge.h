// The awaitable bridge: turns a runtime task into an asyncio future on the caller's running loop.
//
// The task runs on the shared runtime; its result is a `PyBuilder`, which builds the Python
// value on the loop thread when the future is completed (or raises, for a failure). Completions
// of one loop are batched: one scheduled drain per batch. Cancelling the future aborts the task
// at its next wait; dropping the future without cancelling lets the task run to its end.
#pragma once

#include <Python.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bindings/python/glue/py.h"
#include "platform/base/error.h"
#include "platform/runtime/task.h"

namespace vorel::py {

// Runs on the loop thread with the GIL held. Returns a new reference, or nullptr with a Python
// error set to fail the future with that exception.
using PyBuilder = std::move_only_function<PyObject*()>;

// Builders for common results.
PyBuilder none_result();
PyBuilder mesh_error_result(Error error);  // fails with MeshError(error.display())
PyBuilder exception_result(PyObject* type, std::string message);  // `type` lives for the process

// Installs the runtime configuration (a Python thread state kept for each worker's life) and
// the exit hook that stops the workers. Idempotent; call before the first task is spawned.
// GIL: held.
void ensure_runtime();

// The running loop and a new future of it. An operation that may finish at the call makes it
// first, so that nothing is taken (from a stream or a channel) when no loop runs to receive it;
// the future then goes to whichever of the functions below the operation ends up using.
struct LoopFuture {
  Ref loop;
  Ref future;
};
// nullopt with the interpreter's RuntimeError set when no loop runs. GIL: held.
std::optional<LoopFuture> new_loop_future();

// Returns a future of the running loop completed with the operation's outcome; nullptr with an
// error set when there is no running loop (the interpreter's own RuntimeError) or on failure.
// GIL: held. The operation starts on a runtime worker; it must not touch Python objects.
PyObject* to_awaitable(runtime::Task<PyBuilder> operation);
PyObject* to_awaitable(runtime::Task<PyBuilder> operation, LoopFuture target);

// Settles one future, once, from any thread: for an operation parked on a runtime primitive
// without a task of its own (its waiter settles the future). Dropped unsettled, it fails the
// future with an internal fault.
class FutureSettler {
 public:
  virtual ~FutureSettler() = default;
  virtual void settle(PyBuilder build) = 0;
};

// A future of the running loop, and in `settler` what settles it. `on_cancel` runs on the loop
// thread when the future is cancelled. nullptr with an error set when there is no running loop.
// GIL: held.
PyObject* settled_later(std::shared_ptr<FutureSettler>& settler, std::function<void()> on_cancel);
PyObject* settled_later(std::shared_ptr<FutureSettler>& settler, std::function<void()> on_cancel,
                        LoopFuture target);

// Keeps `object` alive until the returned keeper is dropped, which any thread may do without
// the GIL: the reference then goes back to `loop`, whose thread releases it. For handing a
// Python buffer to the transport without a copy. nullptr with an error set on failure.
// GIL: held.
std::shared_ptr<const void> keep_for_loop(PyObject* object, PyObject* loop);

// A future of the running loop that is already done with `build`'s outcome: for operations
// whose result is at hand at the call, which then cost no trip to the runtime.
// GIL: held.
PyObject* ready_awaitable(PyBuilder build);
PyObject* ready_awaitable(PyBuilder build, LoopFuture target);

}  // namespace vorel::py
