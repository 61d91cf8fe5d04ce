// ReactorEvent: one call announced by the reactor, or the end of a connection.
#include "bindings/python/glue/error.h"
#include "bindings/python/net/net.h"
#include "bindings/python/node/internal.h"

namespace vorel::py {
namespace {

using reactor::CallEvent;
using reactor::ConnectionClosedEvent;

// The event and the lock of its one-time slots (sender, request receiver, connection).
struct EventState {
  reactor::ReactorEvent event;
  std::mutex take_mutex;
};
using EventBox = std::unique_ptr<EventState>;

reactor::ReactorEvent& event_of(PyObject* self) { return unbox<EventBox>(self)->event; }
CallEvent* call_of(PyObject* self) { return std::get_if<CallEvent>(&event_of(self)); }
ConnectionClosedEvent* closed_of(PyObject* self) {
  return std::get_if<ConnectionClosedEvent>(&event_of(self));
}

PyObject* get_kind(PyObject* self, void*) {
  return PyUnicode_FromString(call_of(self) ? "call" : "connection_closed");
}

PyObject* get_call_id(PyObject* self, void*) {
  auto* call = call_of(self);
  return PyLong_FromUnsignedLongLong(call ? call->call_id : 0);
}

PyObject* get_connection_id(PyObject* self, void*) {
  return std::visit([](auto& e) { return PyLong_FromUnsignedLongLong(e.connection_id); },
                    event_of(self));
}

PyObject* get_peer_id(PyObject* self, void*) {
  return std::visit(
      [](auto& e) { return PyUnicode_FromStringAndSize(e.peer_id.data(), Py_ssize_t(e.peer_id.size())); },
      event_of(self));
}

PyObject* get_header_payload(PyObject* self, void*) {
  auto* call = call_of(self);
  if (!call) Py_RETURN_NONE;
  return to_py_bytes(call->header_payload);
}

PyObject* get_header_flags(PyObject* self, void*) {
  auto* call = call_of(self);
  return PyLong_FromLong(call ? call->header_flags : 0);
}

PyObject* get_request_payload(PyObject* self, void*) {
  auto* call = call_of(self);
  if (!call) Py_RETURN_NONE;
  return to_py_bytes(call->request_payload);
}

PyObject* get_request_flags(PyObject* self, void*) {
  auto* call = call_of(self);
  return PyLong_FromLong(call ? call->request_flags : 0);
}

PyObject* get_cancel_flag(PyObject* self, void*) {
  auto* call = call_of(self);
  if (!call) Py_RETURN_NONE;
  return new_cancel_flag(call->cancelled);
}

PyObject* get_close_code(PyObject* self, void*) {
  auto* closed = closed_of(self);
  if (!closed || !closed->close_code) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*closed->close_code);
}

PyObject* get_close_kind(PyObject* self, void*) {
  auto* closed = closed_of(self);
  if (!closed) Py_RETURN_NONE;
  return PyUnicode_FromStringAndSize(closed->close_kind.data(), Py_ssize_t(closed->close_kind.size()));
}

PyObject* get_close_reason(PyObject* self, void*) {
  auto* closed = closed_of(self);
  if (!closed) Py_RETURN_NONE;
  return to_py_bytes(closed->close_reason);
}

PyObject* take_sender(PyObject* self, PyObject*) {
  return barrier([&]() -> PyObject* {
    auto& state = *unbox<EventBox>(self);
    std::optional<reactor::ResponseSender> sender;
    {
      std::lock_guard lock(state.take_mutex);
      if (auto* call = std::get_if<CallEvent>(&state.event); call && call->responses) {
        sender = std::move(call->responses);
        call->responses.reset();
      }
    }
    if (!sender) Py_RETURN_NONE;
    return new_response_sender(std::move(*sender));
  });
}

PyObject* take_request_receiver(PyObject* self, PyObject*) {
  return barrier([&]() -> PyObject* {
    auto& state = *unbox<EventBox>(self);
    std::optional<runtime::Receiver<reactor::RequestFrame>> receiver;
    {
      std::lock_guard lock(state.take_mutex);
      if (auto* call = std::get_if<CallEvent>(&state.event); call && call->requests) {
        receiver.emplace(std::move(*call->requests));
        call->requests.reset();
      }
    }
    if (!receiver) Py_RETURN_NONE;
    return new_request_receiver(std::move(*receiver));
  });
}

PyObject* take_connection(PyObject* self, PyObject*) {
  return barrier([&]() -> PyObject* {
    auto& state = *unbox<EventBox>(self);
    std::shared_ptr<connection::CoreConnection> connection;
    {
      std::lock_guard lock(state.take_mutex);
      if (auto* call = std::get_if<CallEvent>(&state.event)) connection = std::move(call->connection);
    }
    if (!connection) Py_RETURN_NONE;
    return new_mesh_connection(*connection);
  });
}

PyGetSetDef event_getset[] = {
    {"kind", get_kind, nullptr, "\"call\" or \"connection_closed\".", nullptr},
    {"call_id", get_call_id, nullptr, "The call's id; 0 for a connection-closed event.", nullptr},
    {"connection_id", get_connection_id, nullptr, "The connection's id.", nullptr},
    {"peer_id", get_peer_id, nullptr, "The remote endpoint id (64 hex characters).", nullptr},
    {"header_payload", get_header_payload, nullptr, "The StreamHeader payload, or None.", nullptr},
    {"header_flags", get_header_flags, nullptr, "The StreamHeader flags; 0 when absent.", nullptr},
    {"request_payload", get_request_payload, nullptr, "The first request frame's payload, or None.",
     nullptr},
    {"request_flags", get_request_flags, nullptr, "The first request frame's flags; 0 when absent.",
     nullptr},
    {"cancel_flag", get_cancel_flag, nullptr, "The call's ReactorCancelFlag, or None.", nullptr},
    {"close_code", get_close_code, nullptr, "The peer's application close code, or None.", nullptr},
    {"close_kind", get_close_kind, nullptr, "How the connection ended, or None.", nullptr},
    {"close_reason", get_close_reason, nullptr, "The close reason bytes, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef event_methods[] = {
    {"take_sender", take_sender, METH_NOARGS,
     "take_sender($self, /)\n--\n\n"
     "The call's ReactorResponseSender. May be called\n"
     "once; returns `None` on subsequent calls or for non-Call events."},
    {"take_connection", take_connection, METH_NOARGS,
     "take_connection($self, /)\n--\n\n"
     "A MeshConnection for the call's connection. May be called\n"
     "once; returns `None` on subsequent calls or for non-Call events."},
    {"take_request_receiver", take_request_receiver, METH_NOARGS,
     "take_request_receiver($self, /)\n--\n\n"
     "The call's ReactorRequestReceiver for the request frames after the first. May be called\n"
     "once; returns `None` on subsequent calls or for non-Call events."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot event_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<EventBox>)},
    {Py_tp_getset, event_getset},
    {Py_tp_methods, event_methods},
    {Py_tp_doc, const_cast<char*>("One reactor event: a call, or a connection that closed.")},
    {0, nullptr},
};

PyType_Spec event_spec = {
    "vorel.ReactorEvent", sizeof(Box<EventBox>), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, event_slots};
TypeCell event_type(&event_spec);

}  // namespace

PyObject* new_reactor_event(reactor::ReactorEvent event) {
  PyTypeObject* type = event_type.get();
  if (type == nullptr) return nullptr;
  auto state = std::make_unique<EventState>();
  state->event = std::move(event);
  return box(type, std::move(state));
}

int add_reactor_event_class(PyObject* module) { return event_type.add_to(module); }

}  // namespace vorel::py
