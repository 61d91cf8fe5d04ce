// The per-call reactor objects: ReactorResponseSender, ReactorRequestReceiver, ReactorCancelFlag.
#include "bindings/python/node/internal.h"

#include "bindings/python/glue/args.h"
#include "bindings/python/glue/bridge.h"
#include "bindings/python/glue/error.h"

namespace vorel::py {
namespace {

using reactor::Response;
using reactor::ResponseKind;
using reactor::ResponseSender;
using runtime::Task;

constexpr unsigned long kObjectFlags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// --- ReactorCancelFlag --------------------------------------------------------------------------

PyObject* is_cancelled(PyObject* self, void*) {
  return PyBool_FromLong(unbox<reactor::CancelFlag>(self)->load(std::memory_order_acquire));
}

PyGetSetDef cancel_flag_getset[] = {
    {"is_cancelled", is_cancelled, nullptr, "Whether the client cancelled the call.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot cancel_flag_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<reactor::CancelFlag>)},
    {Py_tp_getset, cancel_flag_getset},
    {Py_tp_doc, const_cast<char*>("The cancel flag of one server call; set when the client cancels.")},
    {0, nullptr},
};

PyType_Spec cancel_flag_spec = {"vorel.ReactorCancelFlag", sizeof(Box<reactor::CancelFlag>), 0,
                                kObjectFlags, cancel_flag_slots};
TypeCell cancel_flag_type(&cancel_flag_spec);

// --- ReactorResponseSender ----------------------------------------------------------------------

using SenderBox = std::shared_ptr<SenderSlot>;

constexpr size_t kJoinedResponseLimit = 64 * 1024;

Task<PyBuilder> submit_operation(ResponseSender sender, std::vector<uint8_t> response_frame,
                                 std::vector<uint8_t> trailer_frame) {
  // Outcomes are not reported: a call the client cancelled still "submits" fine.
  if (!response_frame.empty()) {
    Response response{ResponseKind::kFrame, std::move(response_frame)};
    co_await sender.send(std::move(response));
  }
  Response trailer{ResponseKind::kTrailer, std::move(trailer_frame)};
  co_await sender.send(std::move(trailer));
  co_return none_result();
}

Task<PyBuilder> send_operation(ResponseSender sender, Response response) {
  auto sent = co_await sender.send(std::move(response));
  if (!sent) co_return exception_result(PyExc_RuntimeError, "reactor dropped response channel");
  co_return none_result();
}

PyObject* submit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[2];
    if (!parse_args("submit", {"response_frame", "trailer_frame"}, 2, args, nargs, kwnames, argv)) {
      return nullptr;
    }
    auto response_frame = to_bytes(argv[0], "response_frame");
    if (!response_frame) return nullptr;
    auto trailer_frame = to_bytes(argv[1], "trailer_frame");
    if (!trailer_frame) return nullptr;
    auto target = new_loop_future();  // before the sender is taken: the response is not lost
    if (!target) return nullptr;
    auto sender = unbox<SenderBox>(self)->take();
    if (!sender) return raise(PyExc_RuntimeError, "response already submitted");
    // Most responses fit the budget at once: queue them here, without a trip to the runtime.
    // A small response travels with its trailer, so that a stream that is free takes both in
    // one write (one packet).
    if (response_frame->span().size() + trailer_frame->span().size() <= kJoinedResponseLimit) {
      Response whole{ResponseKind::kTrailer, response_frame->to_vector()};
      const auto trailer_bytes = trailer_frame->span();
      whole.bytes.insert(whole.bytes.end(), trailer_bytes.begin(), trailer_bytes.end());
      if (sender->try_send(whole)) return ready_awaitable(none_result(), std::move(*target));
    }
    Response response{ResponseKind::kFrame, response_frame->to_vector()};
    Response trailer{ResponseKind::kTrailer, trailer_frame->to_vector()};
    if (response.bytes.empty() || sender->try_send(response)) {
      if (sender->try_send(trailer)) return ready_awaitable(none_result(), std::move(*target));
      return to_awaitable(submit_operation(std::move(*sender), {}, std::move(trailer.bytes)),
                          std::move(*target));
    }
    return to_awaitable(submit_operation(std::move(*sender), std::move(response.bytes),
                                         std::move(trailer.bytes)),
                        std::move(*target));
  });
}

// send_frame keeps the sender (more frames may follow); send_trailer consumes it.
PyObject* send_response(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, ResponseKind kind) {
  return barrier([&]() -> PyObject* {
    const bool trailer = kind == ResponseKind::kTrailer;
    const char* name = trailer ? "send_trailer" : "send_frame";
    const char* argument = trailer ? "trailer_frame" : "frame";
    PyObject* argv[1];
    if (!parse_args(name, {argument}, 1, args, nargs, kwnames, argv)) return nullptr;
    auto bytes = to_bytes(argv[0], argument);
    if (!bytes) return nullptr;
    auto target = new_loop_future();  // before the sender is taken: the frame is not lost
    if (!target) return nullptr;
    auto& slot = *unbox<SenderBox>(self);
    auto sender = trailer ? slot.take() : slot.copy();
    if (!sender) return raise(PyExc_RuntimeError, "response stream already closed");
    Response response{kind, bytes->to_vector()};
    if (auto sent = sender->try_send(response)) {
      return ready_awaitable(*sent ? none_result()
                                   : exception_result(PyExc_RuntimeError,
                                                      "reactor dropped response channel"),
                             std::move(*target));
    }
    return to_awaitable(send_operation(std::move(*sender), std::move(response)), std::move(*target));
  });
}

PyObject* send_frame(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return send_response(self, args, nargs, kwnames, ResponseKind::kFrame);
}

PyObject* send_trailer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return send_response(self, args, nargs, kwnames, ResponseKind::kTrailer);
}

PyMethodDef sender_methods[] = {
    {"submit", reinterpret_cast<PyCFunction>(submit), METH_FASTCALL | METH_KEYWORDS,
     "submit($self, response_frame, trailer_frame)\n--\n\n"
     "Send a whole unary response: the response frame (skipped when empty), then the trailer.\n"
     "Consumes the sender; resolves to None even if the call is gone."},
    {"send_frame", reinterpret_cast<PyCFunction>(send_frame), METH_FASTCALL | METH_KEYWORDS,
     "send_frame($self, frame)\n--\n\n"
     "Queue one response frame, waiting while the call's response budget is used up."},
    {"send_trailer", reinterpret_cast<PyCFunction>(send_trailer), METH_FASTCALL | METH_KEYWORDS,
     "send_trailer($self, trailer_frame)\n--\n\n"
     "Queue the trailer that ends the call's response. Consumes the sender."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot sender_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<SenderBox>)},
    {Py_tp_methods, sender_methods},
    {Py_tp_doc, const_cast<char*>("The response side of one server call.")},
    {0, nullptr},
};

PyType_Spec sender_spec = {"vorel.ReactorResponseSender", sizeof(Box<SenderBox>), 0, kObjectFlags,
                           sender_slots};
TypeCell sender_type(&sender_spec);

// --- ReactorRequestReceiver ---------------------------------------------------------------------

using RequestBox = std::shared_ptr<RequestSlot>;

Task<PyBuilder> recv_operation(RequestBox slot) {
  auto turn = co_await slot->mutex.lock();
  if (!slot->receiver) co_return none_result();
  auto frame = co_await slot->receiver->recv();
  if (!frame) {
    slot->receiver.reset();
    co_return none_result();
  }
  co_return [frame = std::move(*frame)]() -> PyObject* {
    Ref payload = Ref::steal(to_py_bytes(frame.payload));
    return payload ? Py_BuildValue("(Oi)", payload.get(), int(frame.flags)) : nullptr;
  };
}

PyObject* recv(PyObject* self, PyObject*) {
  return barrier([&]() -> PyObject* { return to_awaitable(recv_operation(unbox<RequestBox>(self))); });
}

PyMethodDef receiver_methods[] = {
    {"recv", recv, METH_NOARGS,
     "recv($self, /)\n--\n\n"
     "Await the next request frame. Returns `(payload_bytes, flags)` or\n"
     "`None` when the peer has finished sending."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot receiver_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<RequestBox>)},
    {Py_tp_methods, receiver_methods},
    {Py_tp_doc, const_cast<char*>("The request frames of one server call after its first.")},
    {0, nullptr},
};

PyType_Spec receiver_spec = {"vorel.ReactorRequestReceiver", sizeof(Box<RequestBox>), 0,
                             kObjectFlags, receiver_slots};
TypeCell receiver_type(&receiver_spec);

}  // namespace

std::optional<ResponseSender> SenderSlot::take() {
  std::lock_guard lock(mutex);
  std::optional<ResponseSender> taken = std::move(sender);
  sender.reset();
  return taken;
}

std::optional<ResponseSender> SenderSlot::copy() {
  std::lock_guard lock(mutex);
  return sender;
}

PyObject* new_cancel_flag(reactor::CancelFlag flag) {
  PyTypeObject* type = cancel_flag_type.get();
  return type ? box(type, std::move(flag)) : nullptr;
}

PyObject* new_response_sender(ResponseSender sender) {
  PyTypeObject* type = sender_type.get();
  if (type == nullptr) return nullptr;
  auto slot = std::make_shared<SenderSlot>();
  slot->sender.emplace(std::move(sender));
  return box(type, std::move(slot));
}

PyObject* new_request_receiver(runtime::Receiver<reactor::RequestFrame> receiver) {
  PyTypeObject* type = receiver_type.get();
  if (type == nullptr) return nullptr;
  auto slot = std::make_shared<RequestSlot>();
  slot->receiver.emplace(std::move(receiver));
  return box(type, std::move(slot));
}

int add_call_object_classes(PyObject* module) {
  if (sender_type.add_to(module) < 0) return -1;
  if (receiver_type.add_to(module) < 0) return -1;
  return cancel_flag_type.add_to(module);
}

}  // namespace vorel::py
