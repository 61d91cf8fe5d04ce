#include "bindings/python/glue/log_bridge.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "bindings/python/glue/py.h"
#include "platform/base/log.h"

namespace vorel::py {
namespace {

constexpr auto kLevelCheck = std::chrono::seconds(1);
constexpr int kPythonDebug = 10, kPythonWarning = 30;

struct QueuedRecord {
  log::Level level;
  std::string_view area;
  std::string message;
  std::string peer;  // the context's, owned: the record outlives the call that made it
  std::optional<uint64_t> connection, stream;
};

struct LogBridge {
  std::mutex mu;
  std::condition_variable wake;
  std::deque<QueuedRecord> queue;  // guarded by mu
  size_t dropped = 0;              // guarded by mu
  bool stopping = false;           // guarded by mu
  std::thread pump;
};

LogBridge* bridge = nullptr;  // made once, never freed: native threads may log until exit

void enqueue(const log::Record& record) {
  std::lock_guard lock(bridge->mu);
  if (bridge->queue.size() >= kLogQueueLimit) {
    ++bridge->dropped;
    return;
  }
  bridge->queue.push_back({record.level, record.area, std::string(record.message),
                           std::string(record.context.peer), record.context.connection,
                           record.context.stream});
  if (bridge->queue.size() == 1) bridge->wake.notify_one();
}

// Python's level for "vorel" becomes the core's threshold. GIL: held.
void follow_level(PyObject* logging) {
  Ref logger = Ref::steal(PyObject_CallMethod(logging, "getLogger", "s", "vorel"));
  Ref level = logger ? Ref::steal(PyObject_CallMethod(logger.get(), "getEffectiveLevel", nullptr))
                     : Ref();
  if (!level) return PyErr_Clear();
  const long value = PyLong_AsLong(level.get());
  log::set_threshold(value <= kPythonDebug     ? log::Level::kDebug
                     : value <= kPythonWarning ? log::Level::kWarn
                                               : log::Level::kOff);
}

// The keyword arguments of logger.log for `record`: {"extra": {"peer_id": ..., ...}} with the
// context it has, or an empty dict. nullptr with an error set on failure.
PyObject* log_keywords(const QueuedRecord& record) {
  Ref keywords = Ref::steal(PyDict_New());
  Ref extra = Ref::steal(PyDict_New());
  if (!keywords || !extra) return nullptr;
  auto put = [&](const char* key, PyObject* value) {
    Ref owned = Ref::steal(value);
    return owned && PyDict_SetItemString(extra.get(), key, owned.get()) == 0;
  };
  if (!record.peer.empty() &&
      !put("peer_id", PyUnicode_FromStringAndSize(record.peer.data(),
                                                  Py_ssize_t(record.peer.size())))) {
    return nullptr;
  }
  if (record.connection && !put("connection_id", PyLong_FromUnsignedLongLong(*record.connection))) {
    return nullptr;
  }
  if (record.stream && !put("stream_id", PyLong_FromUnsignedLongLong(*record.stream))) {
    return nullptr;
  }
  if (PyDict_Size(extra.get()) > 0 && PyDict_SetItemString(keywords.get(), "extra", extra.get())) {
    return nullptr;
  }
  return keywords.release();
}

// GIL: held. A failing handler is reported as Python reports it, and the rest go on.
void hand_over(PyObject* logging, std::deque<QueuedRecord>& batch, size_t dropped) {
  for (const QueuedRecord& record : batch) {
    const std::string name = "vorel." + std::string(record.area);
    Ref logger = Ref::steal(PyObject_CallMethod(logging, "getLogger", "s", name.c_str()));
    Ref log = logger ? Ref::steal(PyObject_GetAttrString(logger.get(), "log")) : Ref();
    const int level = record.level == log::Level::kDebug ? kPythonDebug : kPythonWarning;
    Ref text = Ref::steal(PyUnicode_DecodeUTF8(record.message.data(),
                                               Py_ssize_t(record.message.size()), "replace"));
    Ref args = log && text ? Ref::steal(Py_BuildValue("(isO)", level, "%s", text.get())) : Ref();
    Ref keywords = args ? Ref::steal(log_keywords(record)) : Ref();
    Ref done = keywords ? Ref::steal(PyObject_Call(log.get(), args.get(), keywords.get())) : Ref();
    if (!done) PyErr_WriteUnraisable(nullptr);
  }
  if (dropped == 0) return;
  Ref logger = Ref::steal(PyObject_CallMethod(logging, "getLogger", "s", "vorel"));
  Ref done = logger ? Ref::steal(PyObject_CallMethod(
                          logger.get(), "warning", "sn",
                          "%d log records were dropped: Python took them more slowly than "
                          "the core made them",
                          Py_ssize_t(dropped)))
                    : Ref();
  if (!done) PyErr_WriteUnraisable(nullptr);
}

void pump() {
  for (;;) {
    std::deque<QueuedRecord> batch;
    size_t dropped = 0;
    {
      std::unique_lock lock(bridge->mu);
      bridge->wake.wait_for(lock, kLevelCheck,
                            [] { return bridge->stopping || !bridge->queue.empty(); });
      if (bridge->stopping) return;
      batch.swap(bridge->queue);
      dropped = std::exchange(bridge->dropped, 0);
    }
    GilGuard gil;
    Ref logging = Ref::steal(PyImport_ImportModule("logging"));
    if (!logging) {
      PyErr_Clear();
      continue;
    }
    hand_over(logging.get(), batch, dropped);
    follow_level(logging.get());
  }
}

// As a library's loggers do, "vorel" has a handler that does nothing: a program that set up no
// logging sees none of the core's records on stderr, and one that did sees them where it chose.
void add_null_handler(PyObject* logging) {
  Ref logger = Ref::steal(PyObject_CallMethod(logging, "getLogger", "s", "vorel"));
  Ref handler = Ref::steal(PyObject_CallMethod(logging, "NullHandler", nullptr));
  Ref added = logger && handler
                  ? Ref::steal(PyObject_CallMethod(logger.get(), "addHandler", "O", handler.get()))
                  : Ref();
  if (!added) PyErr_Clear();
}

}  // namespace

void start_log_bridge() {
  if (bridge != nullptr) return;
  bridge = new LogBridge;
  if (Ref logging = Ref::steal(PyImport_ImportModule("logging"))) {
    add_null_handler(logging.get());
    follow_level(logging.get());  // no record below the level from the first one on
  } else {
    PyErr_Clear();
  }
  log::set_record_sink(enqueue);
  bridge->pump = std::thread(pump);
}

void stop_log_bridge() {
  if (bridge == nullptr || !bridge->pump.joinable()) return;
  {
    std::lock_guard lock(bridge->mu);
    bridge->stopping = true;
  }
  bridge->wake.notify_one();
  bridge->pump.join();
}

}  // namespace vorel::py
