// Shared between the reactor files of the node area.
#pragma once

#include <Python.h>

#include <memory>
#include <mutex>
#include <optional>

#include "bindings/python/glue/py.h"
#include "core/src/reactor/reactor_event.h"
#include "platform/runtime/async_mutex.h"

namespace vorel::py {

// The optional sender of a ReactorResponseSender: taken by submit/send_trailer, copied by
// send_frame.
struct SenderSlot {
  std::mutex mutex;
  std::optional<reactor::ResponseSender> sender;  // guarded by mutex
  std::optional<reactor::ResponseSender> take();
  std::optional<reactor::ResponseSender> copy();
};

struct RequestSlot {
  runtime::AsyncMutex mutex;  // recv callers take turns
  std::optional<runtime::Receiver<reactor::RequestFrame>> receiver;  // gone once ended
};

PyObject* new_cancel_flag(reactor::CancelFlag flag);
PyObject* new_response_sender(reactor::ResponseSender sender);
PyObject* new_request_receiver(runtime::Receiver<reactor::RequestFrame> receiver);
PyObject* new_reactor_event(reactor::ReactorEvent event);

// ReactorResponseSender, ReactorRequestReceiver, ReactorCancelFlag.
int add_call_object_classes(PyObject* module);
int add_reactor_event_class(PyObject* module);

}  // namespace vorel::py
