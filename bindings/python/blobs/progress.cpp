/*
 * Wraps a transfer's awaitable so that Python code can report how far it has come. with_progress
 * moves the C++ reader into a capsule, binds that capsule as the self of a small built-in
 * function, and hands the function, the awaitable and the callback to vorel._progress.follow. Each
 * call of the function runs the reader once and returns its two numbers as a tuple.
 */
#include "bindings/python/blobs/progress.h"

#include <memory>

#include "bindings/python/glue/py.h"

namespace vorel::py {
namespace {

constexpr const char* kCapsuleName = "vorel.progress_reader";

void free_reader(PyObject* capsule) {
  // The name must match the one given to PyCapsule_New, or the lookup returns null.
  delete static_cast<ProgressReader*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

// snapshot(): (done, total) from the reader the capsule holds.
PyObject* snapshot(PyObject* capsule, PyObject*) {
  auto* read = static_cast<ProgressReader*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  if (read == nullptr) return nullptr;
  const auto [done, total] = (*read)();
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(done),
                       static_cast<unsigned long long>(total));
}

PyMethodDef snapshot_def = {"snapshot", snapshot, METH_NOARGS,
                            "The transfer's (done_bytes, total_bytes) now."};

}  // namespace

bool check_progress(PyObject* progress) {
  if (PyCallable_Check(progress)) return true;
  PyErr_SetString(PyExc_TypeError, "progress must be callable");
  return false;
}

PyObject* with_progress(PyObject* awaitable, PyObject* progress, ProgressReader read) {
  // Owned from the first line, so every early return below drops the awaitable too.
  Ref operation = Ref::steal(awaitable);
  auto held = std::make_unique<ProgressReader>(std::move(read));
  // If this fails, `held` still owns the reader and frees it.
  Ref capsule = Ref::steal(PyCapsule_New(held.get(), kCapsuleName, free_reader));
  if (!capsule) return nullptr;
  held.release();  // the capsule owns it now
  Ref reader = Ref::steal(PyCFunction_NewEx(&snapshot_def, capsule.get(), nullptr));
  if (!reader) return nullptr;
  Ref module = Ref::steal(PyImport_ImportModule("vorel._progress"));
  if (!module) return nullptr;
  Ref follow = Ref::steal(PyObject_GetAttrString(module.get(), "follow"));
  if (!follow) return nullptr;
  return PyObject_CallFunctionObjArgs(follow.get(), operation.get(), reader.get(), progress,
                                      nullptr);
}

}  // namespace vorel::py
