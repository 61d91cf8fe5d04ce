// ReactorEvent: one call announced by the reactor, or the end of a connection.
#include "bindings/python/glue/error.h"
#include "bindings/python/glue/method.h"
#include "bindings/python/net/net.h"
#include "bindings/python/node/internal.h"

namespace vorel::py {
namespace {

using reactor::CallEvent;
using reactor::ConnectionClosedEvent;

// The event and the lock of its one-time slots (sender, request receiver, connection).
struct EventState {
  // The getters read this without take_mutex. That holds because the variant's alternative is set
  // once in new_reactor_event, and the take_ functions change only responses, requests and
  // connection, which no getter reads.
  reactor::ReactorEvent event;
  // A std::mutex cannot be moved, so the state lives behind a unique_ptr and only the pointer
  // moves into the Python object.
  std::mutex take_mutex;
};
using EventBox = std::unique_ptr<EventState>;

// Null when the event is a closed connection. Callers must test the pointer before reading a
// field.
const CallEvent* call_of(const EventBox& box) { return std::get_if<CallEvent>(&box->event); }
const ConnectionClosedEvent* closed_of(const EventBox& box) {
  return std::get_if<ConnectionClosedEvent>(&box->event);
}

// --- The attributes: a call's fields read 0 or None on a connection-closed event, and the
// other way round.

const char* kind(const EventBox& box) { return call_of(box) ? "call" : "connection_closed"; }

uint64_t call_id(const EventBox& box) {
  const CallEvent* call = call_of(box);
  return call ? call->call_id : 0;
}

uint64_t connection_id(const EventBox& box) {
  // Both alternatives carry this field, so no fallback value is needed. An alternative added
  // without it would fail to compile here.
  return std::visit([](const auto& event) { return event.connection_id; }, box->event);
}

const std::string& peer_id(const EventBox& box) {
  // The explicit return type matters: with a deduced one the lambda would return a copy, and this
  // function would return a reference to a dead temporary.
  return std::visit([](const auto& event) -> const std::string& { return event.peer_id; },
                    box->event);
}

using OptionalBytes = std::optional<std::span<const uint8_t>>;

OptionalBytes header_payload(const EventBox& box) {
  const CallEvent* call = call_of(box);
  // The span owns no bytes. It refers to storage held by the event, so it must be used while the
  // box is alive.
  return call ? OptionalBytes(call->header_payload) : std::nullopt;
}

int header_flags(const EventBox& box) {
  const CallEvent* call = call_of(box);
  return call ? call->header_flags : 0;
}

OptionalBytes request_payload(const EventBox& box) {
  const CallEvent* call = call_of(box);
  return call ? OptionalBytes(call->request_payload) : std::nullopt;
}

int request_flags(const EventBox& box) {
  const CallEvent* call = call_of(box);
  return call ? call->request_flags : 0;
}

PyObject* cancel_flag(const EventBox& box) {
  const CallEvent* call = call_of(box);
  if (!call) Py_RETURN_NONE;
  // The flag is passed on without being moved out, so unlike the one-time slots this attribute can
  // be read repeatedly.
  return new_cancel_flag(call->cancelled);
}

std::optional<uint64_t> close_code(const EventBox& box) {
  const ConnectionClosedEvent* closed = closed_of(box);
  // The field is itself optional, so None has two meanings: the event is a call, or the connection
  // closed without a code. Read kind to tell them apart.
  return closed ? closed->close_code : std::nullopt;
}

std::optional<std::string_view> close_kind(const EventBox& box) {
  const ConnectionClosedEvent* closed = closed_of(box);
  return closed ? std::optional<std::string_view>(closed->close_kind) : std::nullopt;
}

OptionalBytes close_reason(const EventBox& box) {
  const ConnectionClosedEvent* closed = closed_of(box);
  return closed ? OptionalBytes(closed->close_reason) : std::nullopt;
}

// --- The one-time slots: the first taker gets each, under the event's lock.

PyObject* take_sender(EventBox& box) {
  // Declared outside the locked block so that the lock covers only the move, and the Python object
  // is created after the lock is released.
  std::optional<reactor::ResponseSender> sender;
  {
    std::lock_guard lock(box->take_mutex);
    if (auto* call = std::get_if<CallEvent>(&box->event); call && call->responses) {
      sender = std::move(call->responses);
      // A moved-from std::optional still counts as holding a value. Without this reset a second
      // call would hand out an emptied sender instead of None.
      call->responses.reset();
    }
  }
  if (!sender) Py_RETURN_NONE;
  // The slot is already empty here. If creating the Python object fails, the sender is not put
  // back and a later call returns None.
  return new_response_sender(std::move(*sender));
}

PyObject* take_request_receiver(EventBox& box) {
  std::optional<runtime::Receiver<reactor::RequestFrame>> receiver;
  {
    std::lock_guard lock(box->take_mutex);
    if (auto* call = std::get_if<CallEvent>(&box->event); call && call->requests) {
      receiver.emplace(std::move(*call->requests));
      // As in take_sender, the reset is what makes the slot one-time: of two competing callers,
      // the first to lock gets the receiver and the second finds the slot empty.
      call->requests.reset();
    }
  }
  if (!receiver) Py_RETURN_NONE;
  return new_request_receiver(std::move(*receiver));
}

PyObject* take_connection(EventBox& box) {
  std::shared_ptr<connection::RpcConnection> connection;
  {
    std::lock_guard lock(box->take_mutex);
    // No reset is needed here, because moving from a std::shared_ptr leaves it null.
    if (auto* call = std::get_if<CallEvent>(&box->event)) connection = std::move(call->connection);
  }
  if (!connection) Py_RETURN_NONE;
  // The local shared_ptr keeps the connection alive for the length of this call, as the event no
  // longer holds it.
  return new_mesh_connection(*connection);
}

PyGetSetDef event_getset[] = {
    attribute<kind>("kind", "\"call\" or \"connection_closed\"."),
    attribute<call_id>("call_id", "The call's id; 0 for a connection-closed event."),
    attribute<connection_id>("connection_id", "The connection's id."),
    attribute<peer_id>("peer_id", "The remote endpoint id (64 hex characters)."),
    attribute<header_payload>("header_payload", "The StreamHeader payload, or None."),
    attribute<header_flags>("header_flags", "The StreamHeader flags; 0 when absent."),
    attribute<request_payload>("request_payload", "The first request frame's payload, or None."),
    attribute<request_flags>("request_flags", "The first request frame's flags; 0 when absent."),
    attribute<cancel_flag>("cancel_flag", "The call's ReactorCancelFlag, or None."),
    attribute<close_code>("close_code", "The peer's application close code, or None."),
    attribute<close_kind>("close_kind", "How the connection ended, or None."),
    attribute<close_reason>("close_reason", "The close reason bytes, or None."),
    kEndOfGetters,
};

PyMethodDef event_methods[] = {
    method<"take_sender(/)", take_sender>(
        "The call's ReactorResponseSender. May be called\n"
        "once; returns `None` on subsequent calls or for non-Call events."),
    method<"take_connection(/)", take_connection>(
        "A MeshConnection for the call's connection. May be called\n"
        "once; returns `None` on subsequent calls or for non-Call events."),
    method<"take_request_receiver(/)", take_request_receiver>(
        "The call's ReactorRequestReceiver for the request frames after the first. May be called\n"
        "once; returns `None` on subsequent calls or for non-Call events."),
    kEndOfMethods,
};

PyType_Slot event_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<EventBox>)},
    {Py_tp_getset, event_getset},
    {Py_tp_methods, event_methods},
    {Py_tp_doc, const_cast<char*>("One reactor event: a call, or a connection that closed.")},
    {0, nullptr},
};

// Python code cannot instantiate this type, so instances come from new_reactor_event, which fills
// the box with a state. The accessors therefore dereference the box without a null check. The size
// here and the dealloc slot must name the same box type.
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
