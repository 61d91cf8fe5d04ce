// The per-call reactor objects: ReactorResponseSender, ReactorRequestReceiver, ReactorCancelFlag.
#include "bindings/python/glue/args.h"
#include "bindings/python/glue/bridge.h"
#include "bindings/python/glue/error.h"
#include "bindings/python/glue/method.h"
#include "bindings/python/node/internal.h"

namespace vorel::py {
namespace {

using reactor::Response;
using reactor::ResponseKind;
using reactor::ResponseSender;
using runtime::Task;

// Gives Python the three objects that serve one call: a sender for the response, a receiver for
// further request frames and a flag that shows cancellation. Sends first try to queue on the
// calling thread and fall back to a coroutine when the channel has no room, while receives go
// through a coroutine. Sender and receiver sit in shared slots that become empty when used up, and
// that emptiness is how later calls learn that the stream is over. The new_ functions at the end
// box the native values, and their classes must be creatable for that to succeed.
constexpr unsigned long kObjectFlags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// --- ReactorCancelFlag --------------------------------------------------------------------------

bool is_cancelled(const reactor::CancelFlag& flag) { return flag->load(std::memory_order_acquire); }

// Each read of the attribute loads the atomic again, so a long-running handler has to keep reading
// it to notice a cancellation.
PyGetSetDef cancel_flag_getset[] = {
    attribute<is_cancelled>("is_cancelled", "Whether the client cancelled the call."),
    kEndOfGetters,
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

// Bounds the sum of both parts, inclusive: 65000 + 536 bytes is exactly 65536 and is joined, one
// byte more is not.
constexpr size_t kJoinedResponseLimit = 64 * 1024;

// The slow path of submit. An empty response frame is skipped, which also serves the case where
// submit has already queued the frame and only the trailer is left. The frame is awaited before
// the trailer is sent, since the trailer ends the response.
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

// The slow path of send_response; unlike submit_operation it reports a dropped channel to the
// caller.
Task<PyBuilder> send_operation(ResponseSender sender, Response response) {
  auto sent = co_await sender.send(std::move(response));
  if (!sent) co_return exception_result(PyExc_RuntimeError, "reactor dropped response channel");
  co_return none_result();
}

PyObject* submit(const SenderBox& slot, ByteArg response_frame, ByteArg trailer_frame) {
  auto target = new_loop_future();  // before the sender is taken: the response is not lost
  if (!target) return nullptr;
  // Taking empties the slot, so of two competing submits one gets the sender and the other raises.
  auto sender = slot->take();
  if (!sender) return raise(PyExc_RuntimeError, "response already submitted");
  // Most responses fit the budget at once: queue them here, without a trip to the runtime.
  // A small response travels with its trailer, so that a stream that is free takes both in
  // one write (one packet).
  if (response_frame.span().size() + trailer_frame.span().size() <= kJoinedResponseLimit) {
    // Marked as a trailer because the joined bytes also end the call. A 100-byte response with a
    // 20-byte trailer becomes one 120-byte item, response first.
    Response whole{ResponseKind::kTrailer, response_frame.to_vector()};
    const auto trailer_bytes = trailer_frame.span();
    whole.bytes.insert(whole.bytes.end(), trailer_bytes.begin(), trailer_bytes.end());
    // Tests only whether try_send gave an answer, not what the answer was, so a dropped channel
    // also resolves to None here.
    if (sender->try_send(whole)) return ready_awaitable(none_result(), std::move(*target));
  }
  // Reached when the two parts are too big to join or the joined item found no room. Both are
  // copied afresh from the arguments, and the smaller frame may still fit alone.
  Response response{ResponseKind::kFrame, response_frame.to_vector()};
  Response trailer{ResponseKind::kTrailer, trailer_frame.to_vector()};
  if (response.bytes.empty() || sender->try_send(response)) {
    if (sender->try_send(trailer)) return ready_awaitable(none_result(), std::move(*target));
    // The frame is empty or already queued, so an empty one is passed on; passing the real bytes
    // would send it twice.
    return to_awaitable(submit_operation(std::move(*sender), {}, std::move(trailer.bytes)),
                        std::move(*target));
  }
  // Nothing has been queued yet, so both parts go to the coroutine together and keep their order.
  return to_awaitable(
      submit_operation(std::move(*sender), std::move(response.bytes), std::move(trailer.bytes)),
      std::move(*target));
}

// send_frame keeps the sender (more frames may follow); send_trailer consumes it.
template <ResponseKind kind>
PyObject* send_response(const SenderBox& slot, ByteArg bytes) {
  auto target = new_loop_future();  // before the sender is taken: the frame is not lost
  if (!target) return nullptr;
  auto sender = kind == ResponseKind::kTrailer ? slot->take() : slot->copy();
  if (!sender) return raise(PyExc_RuntimeError, "response stream already closed");
  Response response{kind, bytes.to_vector()};
  // The result has two levels: no value means there was no room just now, while a value says
  // whether the item was queued or the channel is gone. Without a value the response is still
  // intact, and the same object moves on to the coroutine below.
  if (auto sent = sender->try_send(response)) {
    return ready_awaitable(
        *sent ? none_result()
              : exception_result(PyExc_RuntimeError, "reactor dropped response channel"),
        std::move(*target));
  }
  return to_awaitable(send_operation(std::move(*sender), std::move(response)), std::move(*target));
}

PyMethodDef sender_methods[] = {
    method<"submit(response_frame, trailer_frame)", submit>(
        "Send a whole unary response: the response frame (skipped when empty), then the trailer.\n"
        "Consumes the sender; resolves to None even if the call is gone."),
    method<"send_frame(frame)", send_response<ResponseKind::kFrame>>(
        "Queue one response frame, waiting while the call's response budget is used up."),
    method<"send_trailer(trailer_frame)", send_response<ResponseKind::kTrailer>>(
        "Queue the trailer that ends the call's response. Consumes the sender."),
    kEndOfMethods,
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

// Holds the slot by shared pointer, so the mutex and receiver outlive the Python object if it is
// collected during the wait.
Task<PyBuilder> recv_operation(RequestBox slot) {
  // The turn is kept until the coroutine ends, so the check, the receive and the reset below are
  // never interleaved with another caller's.
  auto turn = co_await slot->mutex.lock();
  if (!slot->receiver) co_return none_result();
  auto frame = co_await slot->receiver->recv();
  if (!frame) {
    // Dropping the receiver records the end of the stream: callers still queued on the mutex, and
    // later ones, get None without receiving again.
    slot->receiver.reset();
    co_return none_result();
  }
  co_return [frame = std::move(*frame)]() -> PyObject* {
    Ref payload = Ref::steal(to_py_bytes(frame.payload));
    // The "O" format adds its own reference, so the Ref can release the first one. A payload
    // b"abc" with flags 1 arrives as (b"abc", 1).
    return payload ? Py_BuildValue("(Oi)", payload.get(), int(frame.flags)) : nullptr;
  };
}

PyObject* recv(const RequestBox& slot) { return to_awaitable(recv_operation(slot)); }

PyMethodDef receiver_methods[] = {
    method<"recv(/)", recv>("Await the next request frame. Returns `(payload_bytes, flags)` or\n"
                            "`None` when the peer has finished sending."),
    kEndOfMethods,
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
  // Moving from an optional leaves it engaged with a moved-from value; without the reset, a second
  // take would appear to succeed.
  sender.reset();
  return taken;
}

// Leaves the slot filled, so more frames can follow. After a take it returns an empty optional,
// which send_response turns into an error.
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
  // Set without the mutex, since no one else can hold the slot before it is boxed.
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

// Stops at the first class that fails to register and returns -1; classes added before it stay in
// the module.
int add_call_object_classes(PyObject* module) {
  if (sender_type.add_to(module) < 0) return -1;
  if (receiver_type.add_to(module) < 0) return -1;
  return cancel_flag_type.add_to(module);
}

}  // namespace vorel::py
