#include "bindings/python/glue/bridge.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "bindings/python/glue/error.h"
#include "bindings/python/glue/log_bridge.h"
#include "bindings/python/glue/py.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/spawn.h"

namespace vorel::py {
namespace {

// False from the exit hook on: workers then leave Python objects alone (leaking them).
std::atomic<bool> interpreter_alive{true};

// Python callables and names the bridge uses; created once, under the GIL.
struct PythonApi {
  PyObject* get_running_loop;
  PyObject* copy_context;
  PyObject* create_future;
  PyObject* add_done_callback;
  PyObject* done;
  PyObject* cancelled;
  PyObject* set_result;
  PyObject* set_exception;
  PyObject* run;
  PyObject* call_soon_threadsafe;
};
PythonApi* api = nullptr;

PyObject* import_attribute(const char* module_name, const char* attribute) {
  Ref module = Ref::steal(PyImport_ImportModule(module_name));
  return module ? PyObject_GetAttrString(module.get(), attribute) : nullptr;
}

bool init_api() {
  if (api != nullptr) return true;
  PythonApi loaded{};
  loaded.get_running_loop = import_attribute("asyncio", "get_running_loop");
  if (loaded.get_running_loop == nullptr) return false;
  loaded.copy_context = import_attribute("contextvars", "copy_context");
  if (loaded.copy_context == nullptr) return false;
  PyObject** names[] = {&loaded.create_future, &loaded.add_done_callback, &loaded.done,
                        &loaded.cancelled,     &loaded.set_result,        &loaded.set_exception,
                        &loaded.run,           &loaded.call_soon_threadsafe};
  const char* texts[] = {"create_future", "add_done_callback", "done",
                         "cancelled",     "set_result",        "set_exception",
                         "run",           "call_soon_threadsafe"};
  for (size_t i = 0; i < std::size(names); ++i) {
    *names[i] = PyUnicode_InternFromString(texts[i]);
    if (*names[i] == nullptr) return false;
  }
  api = new PythonApi(loaded);
  return true;
}

// --- Worker threads keep one Python thread state for their whole life --------------------------

thread_local PyThreadState* worker_thread_state = nullptr;
thread_local PyGILState_STATE worker_gil_state;

void attach_worker() {
  if (!interpreter_alive) return;
  worker_gil_state = PyGILState_Ensure();
  worker_thread_state = PyEval_SaveThread();
}

void detach_worker() {
  if (worker_thread_state == nullptr) return;
  PyEval_RestoreThread(worker_thread_state);
  PyGILState_Release(worker_gil_state);
  worker_thread_state = nullptr;
}

PyObject* stop_runtime_at_exit(PyObject*, PyObject*) {
  // The log bridge's thread may be waiting for the GIL to hand records over: join it without.
  Py_BEGIN_ALLOW_THREADS stop_log_bridge();
  Py_END_ALLOW_THREADS interpreter_alive = false;
  // Workers may be waiting for the GIL to finish a completion: join them without it.
  Py_BEGIN_ALLOW_THREADS runtime::shutdown();
  Py_END_ALLOW_THREADS Py_RETURN_NONE;
}

PyMethodDef stop_runtime_def = {"_stop_runtime", stop_runtime_at_exit, METH_NOARGS, nullptr};

// --- Completions, batched per event loop --------------------------------------------------------

struct Completion {
  Ref future;
  Ref context;
  std::optional<PyBuilder> build;
};

// Settles `future` with `build`'s outcome: set_result, or set_exception when the builder
// raised. Inside `context` when given, else in the current one. GIL: held.
void settle(PyObject* future, PyBuilder& build, PyObject* context) {
  Ref outcome = Ref::steal(build());
  PyObject* setter = api->set_result;
  if (!outcome) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    if (value == nullptr) value = PyObject_CallFunction(PyExc_SystemError, "s", "result conversion failed");
    outcome = Ref::steal(value);
    setter = api->set_exception;
  }
  Ref method = Ref::steal(PyObject_GetAttr(future, setter));
  Ref result;
  if (method && context != nullptr) {
    result = Ref::steal(
        PyObject_CallMethodObjArgs(context, api->run, method.get(), outcome.get(), nullptr));
  } else if (method) {
    result = Ref::steal(PyObject_CallFunctionObjArgs(method.get(), outcome.get(), nullptr));
  }
  if (!result) PyErr_WriteUnraisable(future);
}

// Sets the outcome of one future unless it is already done (cancelled meanwhile). GIL: held.
void complete(Completion& item) {
  PyObject* future = item.future.get();
  Ref done = Ref::steal(PyObject_CallMethodObjArgs(future, api->done, nullptr));
  if (!done) return PyErr_WriteUnraisable(future);
  if (done.get() == Py_True || !item.build) return;
  settle(future, *item.build, item.context.get());
}

class LoopQueue : public std::enable_shared_from_this<LoopQueue> {
 public:
  // The queue of `loop`, shared by every pending awaitable of that loop. GIL: held.
  static std::shared_ptr<LoopQueue> for_loop(PyObject* loop);

  // Queues a completion; schedules a drain unless one is pending. Any thread, without the GIL.
  void push(Completion completion) {
    if (add([&] { items_.push_back(std::move(completion)); })) schedule_drain();
  }

  // Hands a reference over to be dropped by the next drain, as push does. Any thread, without
  // the GIL.
  void release(Ref object) {
    if (add([&] { released_.push_back(std::move(object)); })) schedule_drain();
  }

  ~LoopQueue() {
    if (!interpreter_alive) {  // leak rather than touch a dying interpreter
      loop_.release();
      return;
    }
    GilGuard gil;
    if (wake_fd_ >= 0) ::close(wake_fd_);
    Py_XDECREF(call_soon_threadsafe_);
    Py_XDECREF(drain_callable_);
    loop_ = Ref();
  }

 private:
  static constexpr const char* kCapsuleName = "vorel.loop_queue";

  // Runs `put` under the lock; true when the caller must schedule a drain.
  template <typename Put>
  bool add(Put&& put) {
    std::lock_guard lock(mutex_);
    put();
    if (scheduled_) return false;
    scheduled_ = true;
    keep_alive_ = shared_from_this();
    return true;
  }

  void schedule_drain() {
    if (!interpreter_alive) return;
    if (wake_fd_ >= 0) {
      // The loop watches this descriptor: waking it takes no GIL, so a worker never waits for
      // the event loop to release the interpreter.
      ::eventfd_write(wake_fd_, 1);
      return;
    }
    GilGuard gil;
    if (!interpreter_alive) return;
    Ref scheduled = Ref::steal(
        PyObject_CallFunctionObjArgs(call_soon_threadsafe_, drain_callable_, nullptr));
    if (scheduled) return;
    // The loop is closed: nobody can await these futures any more; release them here.
    PyErr_Clear();
    take_batch();
  }

  // Lets the loop watch an eventfd for completions; loops that cannot watch descriptors keep
  // call_soon_threadsafe. GIL: held.
  void watch_wake_fd(PyObject* loop) {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return;
    Ref added = Ref::steal(PyObject_CallMethod(loop, "add_reader", "iO", fd, drain_callable_));
    if (!added) {
      PyErr_Clear();
      ::close(fd);
      return;
    }
    wake_fd_ = fd;
  }

  // What a drain takes: released by the caller's scope (GIL held).
  struct Batch {
    std::vector<Completion> items;
    std::vector<Ref> released;
    std::shared_ptr<LoopQueue> keep_alive;
  };
  Batch take_batch() {
    std::lock_guard lock(mutex_);
    scheduled_ = false;
    return {std::exchange(items_, {}), std::exchange(released_, {}),
            std::exchange(keep_alive_, nullptr)};
  }

  static PyObject* drain(PyObject* capsule, PyObject*) {
    return barrier([&]() -> PyObject* {
      auto* queue = static_cast<LoopQueue*>(PyCapsule_GetPointer(capsule, kCapsuleName));
      if (queue == nullptr) return nullptr;
      if (queue->wake_fd_ >= 0) {
        eventfd_t ignored;
        ::eventfd_read(queue->wake_fd_, &ignored);  // re-armed before the batch is taken
      }
      Batch batch = queue->take_batch();
      for (auto& item : batch.items) complete(item);
      Py_RETURN_NONE;
    });
  }

  static inline PyMethodDef drain_def = {"_drain_completions", drain, METH_NOARGS, nullptr};

  std::mutex mutex_;
  std::vector<Completion> items_;          // guarded by mutex_
  std::vector<Ref> released_;              // guarded by mutex_
  bool scheduled_ = false;                 // guarded by mutex_
  std::shared_ptr<LoopQueue> keep_alive_;  // guarded by mutex_; set while a drain is pending
  Ref loop_;                                  // the registry's key stays valid while we live
  PyObject* call_soon_threadsafe_ = nullptr;  // bound method of the loop
  PyObject* drain_callable_ = nullptr;
  int wake_fd_ = -1;  // an eventfd the loop reads; -1 when the loop cannot watch descriptors
};

// Loop -> its queue. A queue lives as long as its loop is open, so that completions never
// have to take the GIL on a worker just to destroy it; queues of closed loops are dropped when
// a queue for a new loop is made. GIL: held for every access.
std::unordered_map<PyObject*, std::shared_ptr<LoopQueue>>* loop_queues = nullptr;
PyObject* is_closed_name = nullptr;

// Drops the queues of loops that were closed. GIL: held.
void forget_closed_loops() {
  for (auto entry = loop_queues->begin(); entry != loop_queues->end();) {
    Ref closed = Ref::steal(PyObject_CallMethodObjArgs(entry->first, is_closed_name, nullptr));
    if (!closed) PyErr_Clear();
    if (closed.get() == Py_True) {
      entry = loop_queues->erase(entry);
    } else {
      ++entry;
    }
  }
}

std::shared_ptr<LoopQueue> LoopQueue::for_loop(PyObject* loop) {
  if (loop_queues == nullptr) {
    loop_queues = new std::unordered_map<PyObject*, std::shared_ptr<LoopQueue>>();
    is_closed_name = PyUnicode_InternFromString("is_closed");
    if (is_closed_name == nullptr) return nullptr;
  }
  auto found = loop_queues->find(loop);
  if (found != loop_queues->end()) return found->second;
  forget_closed_loops();

  auto queue = std::make_shared<LoopQueue>();
  queue->loop_ = Ref::borrow(loop);
  queue->call_soon_threadsafe_ = PyObject_GetAttr(loop, api->call_soon_threadsafe);
  if (queue->call_soon_threadsafe_ == nullptr) return nullptr;
  Ref capsule = Ref::steal(PyCapsule_New(queue.get(), kCapsuleName, nullptr));
  if (!capsule) return nullptr;
  queue->drain_callable_ = PyCFunction_New(&drain_def, capsule.get());
  if (queue->drain_callable_ == nullptr) return nullptr;
  queue->watch_wake_fd(loop);
  (*loop_queues)[loop] = queue;
  return queue;
}

// A reference kept for the transport, given back to its loop when the transport is done.
class LoopHeld {
 public:
  LoopHeld(Ref object, std::shared_ptr<LoopQueue> queue)
      : object_(std::move(object)), queue_(std::move(queue)) {}
  LoopHeld(const LoopHeld&) = delete;
  ~LoopHeld() {
    if (!interpreter_alive) {  // leak rather than touch a dying interpreter
      object_.release();
      return;
    }
    queue_->release(std::move(object_));
  }

 private:
  Ref object_;
  std::shared_ptr<LoopQueue> queue_;
};

// --- Operations -------------------------------------------------------------------------------

PyBuilder internal_fault(std::string text) {
  return exception_result(PyExc_SystemError, "internal fault: " + text);
}

// A completion on its way to its loop's queue. It always gets there, also when the task that
// carries it is destroyed before it ran (an abort that came first): the Python references it
// holds are only ever released by the drain, on the loop thread with the GIL.
class PendingCompletion {
 public:
  PendingCompletion(Completion completion, std::shared_ptr<LoopQueue> queue)
      : completion_(std::move(completion)), queue_(std::move(queue)) {}
  PendingCompletion(PendingCompletion&& other) noexcept
      : completion_(std::move(other.completion_)), queue_(std::move(other.queue_)) {}
  PendingCompletion(const PendingCompletion&) = delete;
  ~PendingCompletion() { deliver(); }

  void set(PyBuilder build) { completion_.build = std::move(build); }
  void deliver() {
    if (queue_) std::exchange(queue_, nullptr)->push(std::move(completion_));
  }

 private:
  Completion completion_;
  std::shared_ptr<LoopQueue> queue_;
};

runtime::Task<void> run_operation(runtime::Task<PyBuilder> operation, PendingCompletion pending) {
  try {
    pending.set(co_await std::move(operation));
  } catch (const asio::system_error& failure) {
    // An abort leaves a cancelled future, which the drain skips; any other cancellation of an
    // inner wait fails the future rather than leaving it pending.
    pending.set(failure.code() == asio::error::operation_aborted
                    ? mesh_error_result(Error::cancelled())
                    : internal_fault(failure.what()));
  } catch (const std::exception& failure) {
    pending.set(internal_fault(failure.what()));
  } catch (...) {
    pending.set(internal_fault("unknown exception"));
  }
  pending.deliver();
}

constexpr const char* kAbortCapsuleName = "vorel.abort_handle";

void destroy_abort_handle(PyObject* capsule) {
  delete static_cast<runtime::AbortHandle*>(PyCapsule_GetPointer(capsule, kAbortCapsuleName));
}

// The future's done-callback: a cancelled future aborts its operation.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  return barrier([&]() -> PyObject* {
    Ref cancelled = Ref::steal(PyObject_CallMethodObjArgs(future, api->cancelled, nullptr));
    if (!cancelled) return nullptr;
    if (cancelled.get() == Py_True) {
      auto* handle = static_cast<runtime::AbortHandle*>(PyCapsule_GetPointer(capsule, kAbortCapsuleName));
      if (handle == nullptr) return nullptr;
      handle->abort();
    }
    Py_RETURN_NONE;
  });
}

PyMethodDef on_future_done_def = {"_on_future_done", on_future_done, METH_O, nullptr};

class QueuedSettler final : public FutureSettler {
 public:
  explicit QueuedSettler(PendingCompletion pending) : pending_(std::move(pending)) {}
  ~QueuedSettler() override {
    if (pending_) pending_->set(internal_fault("operation dropped unsettled"));
  }
  void settle(PyBuilder build) override {
    std::optional<PendingCompletion> pending;
    {
      std::lock_guard lock(mutex_);
      if (!pending_) return;
      pending.emplace(std::move(*pending_));
      pending_.reset();
    }
    pending->set(std::move(build));  // queued for the loop as it goes
  }

 private:
  std::mutex mutex_;
  std::optional<PendingCompletion> pending_;  // guarded by mutex_
};

constexpr const char* kCancelCapsuleName = "vorel.on_cancel";

void destroy_cancel_hook(PyObject* capsule) {
  delete static_cast<std::function<void()>*>(PyCapsule_GetPointer(capsule, kCancelCapsuleName));
}

// The done-callback of a future settled later: a cancelled future withdraws its waiter.
PyObject* on_settled_future_done(PyObject* capsule, PyObject* future) {
  return barrier([&]() -> PyObject* {
    Ref cancelled = Ref::steal(PyObject_CallMethodObjArgs(future, api->cancelled, nullptr));
    if (!cancelled) return nullptr;
    if (cancelled.get() == Py_True) {
      auto* hook = static_cast<std::function<void()>*>(PyCapsule_GetPointer(capsule, kCancelCapsuleName));
      if (hook == nullptr) return nullptr;
      (*hook)();
    }
    Py_RETURN_NONE;
  });
}

PyMethodDef on_settled_future_done_def = {"_on_settled_future_done", on_settled_future_done,
                                          METH_O, nullptr};

}  // namespace

PyBuilder none_result() {
  return [] { Py_RETURN_NONE; };
}

PyBuilder mesh_error_result(Error error) {
  return [error = std::move(error)]() { return err_to_py(error); };
}

PyBuilder exception_result(PyObject* type, std::string message) {
  return [type, message = std::move(message)]() { return raise(type, message); };
}

void ensure_runtime() {
  static bool installed = false;  // the GIL serialises callers
  if (installed) return;
  installed = true;
  // One worker: the event loop thread already takes one core, and with a second worker every
  // resumption a worker posts woke the other one (measured: fewer calls per second, not more).
  runtime::configure({.worker_threads = 1, .on_worker_start = attach_worker,
                      .on_worker_stop = detach_worker});
  start_log_bridge();
  Ref hook = Ref::steal(PyCFunction_New(&stop_runtime_def, nullptr));
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  Ref registered = hook && atexit
                       ? Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()))
                       : Ref();
  if (!registered) PyErr_WriteUnraisable(nullptr);
}

std::optional<LoopFuture> new_loop_future() {
  std::optional<LoopFuture> made;
  Ref done = Ref::steal(barrier([&]() -> PyObject* {
    if (!init_api()) return nullptr;
    Ref loop = Ref::steal(PyObject_CallNoArgs(api->get_running_loop));
    if (!loop) return nullptr;  // RuntimeError: no running event loop
    Ref future = Ref::steal(PyObject_CallMethodObjArgs(loop.get(), api->create_future, nullptr));
    if (!future) return nullptr;
    made.emplace(LoopFuture{std::move(loop), std::move(future)});
    Py_RETURN_NONE;
  }));
  return made;
}

std::shared_ptr<const void> keep_for_loop(PyObject* object, PyObject* loop) {
  if (!init_api()) return nullptr;
  auto queue = LoopQueue::for_loop(loop);
  if (!queue) return nullptr;
  return std::make_shared<LoopHeld>(Ref::borrow(object), std::move(queue));
}

PyObject* ready_awaitable(PyBuilder build) {
  auto target = new_loop_future();
  return target ? ready_awaitable(std::move(build), std::move(*target)) : nullptr;
}

PyObject* ready_awaitable(PyBuilder build, LoopFuture target) {
  return barrier([&]() -> PyObject* {
    // Settled here, in the caller's own context, before anybody can see the future.
    settle(target.future.get(), build, nullptr);
    return target.future.release();
  });
}

PyObject* settled_later(std::shared_ptr<FutureSettler>& settler, std::function<void()> on_cancel) {
  auto target = new_loop_future();
  return target ? settled_later(settler, std::move(on_cancel), std::move(*target)) : nullptr;
}

PyObject* settled_later(std::shared_ptr<FutureSettler>& settler, std::function<void()> on_cancel,
                        LoopFuture target) {
  return barrier([&]() -> PyObject* {
    Ref context = Ref::steal(PyObject_CallNoArgs(api->copy_context));
    if (!context) return nullptr;
    auto queue = LoopQueue::for_loop(target.loop.get());
    if (!queue) return nullptr;
    auto* hook = new std::function<void()>(std::move(on_cancel));
    Ref capsule = Ref::steal(PyCapsule_New(hook, kCancelCapsuleName, destroy_cancel_hook));
    if (!capsule) {
      delete hook;
      return nullptr;
    }
    Ref& future = target.future;
    Ref callback = Ref::steal(PyCFunction_New(&on_settled_future_done_def, capsule.get()));
    Ref added = callback ? Ref::steal(PyObject_CallMethodObjArgs(
                               future.get(), api->add_done_callback, callback.get(), nullptr))
                         : Ref();
    if (!added) return nullptr;
    settler = std::make_shared<QueuedSettler>(PendingCompletion(
        Completion{future.copy(), std::move(context), std::nullopt}, std::move(queue)));
    return future.release();
  });
}

PyObject* to_awaitable(runtime::Task<PyBuilder> operation) {
  auto target = new_loop_future();
  return target ? to_awaitable(std::move(operation), std::move(*target)) : nullptr;
}

PyObject* to_awaitable(runtime::Task<PyBuilder> operation, LoopFuture target) {
  return barrier([&]() -> PyObject* {
    ensure_runtime();
    Ref context = Ref::steal(PyObject_CallNoArgs(api->copy_context));
    if (!context) return nullptr;
    auto queue = LoopQueue::for_loop(target.loop.get());
    if (!queue) return nullptr;

    Ref& future = target.future;
    PendingCompletion pending(Completion{future.copy(), std::move(context), std::nullopt},
                              std::move(queue));
    auto handle = runtime::spawn(run_operation(std::move(operation), std::move(pending)));

    Ref capsule = Ref::steal(
        PyCapsule_New(new runtime::AbortHandle(handle), kAbortCapsuleName, destroy_abort_handle));
    if (!capsule) {
      handle.abort();
      return nullptr;
    }
    Ref callback = Ref::steal(PyCFunction_New(&on_future_done_def, capsule.get()));
    Ref added = callback ? Ref::steal(PyObject_CallMethodObjArgs(
                               future.get(), api->add_done_callback, callback.get(), nullptr))
                         : Ref();
    if (!added) {
      handle.abort();
      return nullptr;
    }
    return future.release();
  });
}

}  // namespace vorel::py
