// `_bridge_test`: a test-only extension exposing a few awaitable operations through the bridge,
// so that the bridge's behaviour can be shown from Python without a network.
#include <Python.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>

#include "bindings/python/glue/args.h"
#include "bindings/python/glue/bridge.h"
#include "bindings/python/glue/error.h"
#include "bindings/python/glue/py.h"
#include "platform/runtime/time.h"

namespace vorel::py {
namespace {

using runtime::Task;

// Shared by all operations in the process and never reset, so a caller has to compare readings
// from before and after. They are atomic because operations may run on other threads than the one
// that reads them.
std::atomic<long> started_operations{0};
std::atomic<long> dropped_operations{0};
std::atomic<long> finished_operations{0};

// Counts operations destroyed before they finished. It is an argument of the operation, so it
// lives in the operation's frame from the call on: an operation dropped before it ever ran
// counts too.
struct DropRecorder {
  // Set by wait_operation after its sleep, so a cancelled sleep leaves it false and the destructor
  // counts a drop.
  bool finished = false;
  ~DropRecorder() {
    if (!finished) ++dropped_operations;
  }
};

// Converts through whole nanoseconds: 0.25 becomes 250000000, and any smaller fraction is cut off
// towards zero.
std::chrono::nanoseconds to_duration(double seconds) {
  return std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
}

// Never suspends, so it covers an operation that is finished on its first run.
Task<PyBuilder> noop_operation() { co_return none_result(); }

Task<PyBuilder> sleep_operation(std::chrono::nanoseconds delay, long value) {
  co_await runtime::sleep_for(delay);
  // Creating a Python object needs the interpreter lock, which this coroutine doesn't take. It
  // returns a closure over a plain number instead, and the object is made when that is called.
  co_return [value] { return PyLong_FromLong(value); };
}

// The message is taken by value because it must outlive the caller's string while the operation
// sleeps. The failure is returned as a result, unlike in fault_operation, which throws.
Task<PyBuilder> fail_operation(std::string message) {
  co_await runtime::sleep_for(std::chrono::milliseconds(1));
  co_return mesh_error_result(Error::io(std::move(message)));
}

Task<PyBuilder> fault_operation(std::string message) {
  co_await runtime::sleep_for(std::chrono::milliseconds(1));
  throw std::runtime_error(message);
}

Task<PyBuilder> wait_operation(std::chrono::nanoseconds delay,
                               std::unique_ptr<DropRecorder> recorder) {
  // Reached only when the operation first runs, so one dropped before that raises the dropped
  // count but not this one.
  ++started_operations;
  co_await runtime::sleep_for(delay);
  recorder->finished = true;
  ++finished_operations;
  co_return none_result();
}

Task<PyBuilder> builder_thread_operation() {
  // The thread is read inside the closure, so the answer is the thread that builds the result, not
  // the one that ran the coroutine.
  co_return [] { return PyLong_FromUnsignedLong(PyThread_get_thread_ident()); };
}

PyObject* noop(PyObject*, PyObject*) { return to_awaitable(noop_operation()); }

PyObject* sleep(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* argv[2];
  if (!parse_args("sleep", {"seconds", "value"}, 2, args, nargs, kwnames, argv)) return nullptr;
  auto seconds = to_double(argv[0], "seconds");
  // The value is converted only if the seconds were, so the error from the first bad argument is
  // the one that gets reported.
  auto value = seconds ? to_i64(argv[1], "value") : std::nullopt;
  if (!value) return nullptr;
  return to_awaitable(sleep_operation(to_duration(*seconds), long(*value)));
}

PyObject* fail(PyObject*, PyObject* arg) {
  auto message = to_string(arg, "message");
  return message ? to_awaitable(fail_operation(*message)) : nullptr;
}

PyObject* fault(PyObject*, PyObject* arg) {
  auto message = to_string(arg, "message");
  return message ? to_awaitable(fault_operation(*message)) : nullptr;
}

PyObject* wait(PyObject*, PyObject* arg) {
  auto seconds = to_double(arg, "seconds");
  if (!seconds) return nullptr;
  // The recorder is created before the operation is handed over, so a drop at any later point is
  // counted.
  return to_awaitable(wait_operation(to_duration(*seconds), std::make_unique<DropRecorder>()));
}

PyObject* builder_thread(PyObject*, PyObject*) { return to_awaitable(builder_thread_operation()); }

PyObject* started(PyObject*, PyObject*) { return PyLong_FromLong(started_operations); }
PyObject* dropped(PyObject*, PyObject*) { return PyLong_FromLong(dropped_operations); }
PyObject* finished(PyObject*, PyObject*) { return PyLong_FromLong(finished_operations); }

// The cast on `sleep` is needed because a fast call with keywords has another signature than
// PyCFunction; the flags tell Python how to call it. The "--" line in each text lets Python read
// the part before it as the signature. The null entry ends the table.
PyMethodDef functions[] = {
    {"noop", noop, METH_NOARGS, "noop()\n--\n\nCompletes at once with None."},
    {"sleep", reinterpret_cast<PyCFunction>(sleep), METH_FASTCALL | METH_KEYWORDS,
     "sleep(seconds, value)\n--\n\nCompletes with `value` after `seconds`."},
    {"fail", fail, METH_O, "fail(message)\n--\n\nFails with MeshError(message)."},
    {"fault", fault, METH_O, "fault(message)\n--\n\nThrows a C++ exception inside the operation."},
    {"wait", wait, METH_O,
     "wait(seconds)\n--\n\nCompletes after `seconds`; records whether it was dropped first."},
    {"builder_thread", builder_thread, METH_NOARGS,
     "builder_thread()\n--\n\nThe thread ident on which the result object was built."},
    {"started", started, METH_NOARGS, "started()\n--\n\nOperations of `wait` that began to run."},
    {"dropped", dropped, METH_NOARGS, "dropped()\n--\n\nOperations dropped before finishing."},
    {"finished", finished, METH_NOARGS, "finished()\n--\n\nOperations of `wait` that finished."},
    {nullptr, nullptr, 0, nullptr},
};

// Runs when the module is imported. It loads the main extension first and takes over its exception
// types, so that a MeshError raised here is the same class that Python code catches from there.
// Returning -1 makes the import fail with the pending exception.
int exec_module(PyObject*) {
  return barrier([&]() -> int {
    Ref vorel = Ref::steal(PyImport_ImportModule("vorel._vorel"));
    if (!vorel) return -1;
    return adopt_exception_types(vorel.get());
  });
}

PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_module)}, {0, nullptr}};

// The 0 says that the module has no state of its own; the counters are C++ globals.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_bridge_test", "Awaitable test operations.", 0, functions, slots,
    nullptr,               nullptr,        nullptr,
};

}  // namespace
}  // namespace vorel::py

// Returns only the definition; Python then creates the module from it and runs exec_module through
// the slot.
PyMODINIT_FUNC PyInit__bridge_test(void) { return PyModuleDef_Init(&vorel::py::module_def); }
