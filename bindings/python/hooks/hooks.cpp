// NodeHookReceiver and NodeHookDecisionSender: how Python admits or refuses the handshakes of
// a node built with hooks, one event and one one-shot answer at a time.
#include "bindings/python/hooks/hooks.h"

#include "bindings/python/glue/args.h"
#include "bindings/python/glue/backlog.h"
#include "bindings/python/glue/bridge.h"
#include "bindings/python/glue/error.h"
#include "bindings/python/glue/method.h"
#include "bindings/python/hooks/internal.h"
#include "bindings/python/registration.h"
#include "platform/runtime/async_mutex.h"
#include "platform/runtime/spawn.h"

namespace vorel::py {
namespace {

using runtime::Task;

// Python cannot construct either type; instances come from new_node_hook_receiver and
// new_decision_sender, which always fill the state that the methods use without checking it.
constexpr unsigned long kObjectFlags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// After-handshake events, handed to one recv() at a time.
struct HandshakeEvents {
  explicit HandshakeEvents(runtime::Receiver<admission::AfterHandshakeEvent> events)
      : events(std::move(events)) {}
  // Held by a recv operation for as long as it waits on `events`, so overlapping recv() calls
  // queue here instead of reading the channel together.
  runtime::AsyncMutex turn;
  runtime::Receiver<admission::AfterHandshakeEvent> events;
};

struct NodeHookReceiverState {
  // Shared with running recv operations, which may outlast the Python receiver. They do not share
  // connect_answerer, so that task ends with the Python object.
  std::shared_ptr<HandshakeEvents> handshakes;
  std::shared_ptr<runtime::AbortOnDrop> connect_answerer;  // dropping it stops the task
};

// The reply side of one event; the first send takes it.
struct DecisionSlot {
  std::mutex mu;
  // Filled while the event is unanswered and empty once a send has taken it.
  std::optional<runtime::OneShotSender<admission::CoreAfterHandshakeDecision>>
      reply;  // guarded by mu
};
using NodeHookDecisionSenderState = std::shared_ptr<DecisionSlot>;

// Declared early because recv_operation needs it, while its body needs sender_type, which is
// defined further down.
PyObject* new_decision_sender(runtime::OneShotSender<admission::CoreAfterHandshakeDecision> reply);

// Outgoing attempts are not Python's to judge: every one is accepted as it arrives.
Task<void> accept_every_connect(runtime::Receiver<admission::BeforeConnectEvent> events) {
  while (auto event = co_await events.recv()) event->reply.send(true);
}

Task<PyBuilder> recv_operation(std::shared_ptr<HandshakeEvents> handshakes) {
  // `turn` lives in the coroutine until it finishes, so the next recv() starts reading only after
  // this one has its event or has seen the end of the channel.
  auto turn = co_await handshakes->turn.lock();
  auto event = co_await handshakes->events.recv();
  if (!event) co_return none_result();
  // Dropping an unbuilt result (a cancelled future) drops the reply: the adapter falls back.
  co_return [event = std::move(*event)]() mutable -> PyObject* {
    Ref info = Ref::steal(new_hook_handshake_info(std::move(event.info)));
    // If the info could not be made, no sender is made either, and the null result falls through
    // to the return below. The closure moves out of `event`, so it can give a full result only
    // once.
    Ref sender = Ref::steal(info ? new_decision_sender(std::move(event.reply)) : nullptr);
    return sender ? PyTuple_Pack(2, info.get(), sender.get()) : nullptr;
  };
}

PyObject* recv(const NodeHookReceiverState& state) {
  return to_awaitable(recv_operation(state.handshakes));
}

// For an allowing decision the code and reason are ignored. For a refusal, a missing reason
// becomes the bytes of "denied" and a missing code becomes kHookFallbackCode; a reason that is
// present but empty stays empty.
admission::CoreAfterHandshakeDecision to_core_decision(const HookDecisionValue& decision) {
  if (decision.is_allowed) return admission::CoreAfterHandshakeDecision::allow();
  std::vector<uint8_t> reason =
      decision.reason.value_or(std::vector<uint8_t>{'d', 'e', 'n', 'i', 'e', 'd'});
  return admission::CoreAfterHandshakeDecision::reject(
      decision.error_code.value_or(admission::kHookFallbackCode), std::move(reason));
}

Task<PyBuilder> send_operation(NodeHookDecisionSenderState slot,
                               admission::CoreAfterHandshakeDecision decision) {
  std::optional<runtime::OneShotSender<admission::CoreAfterHandshakeDecision>> reply;
  {
    std::lock_guard lock(slot->mu);
    // A plain move would leave the optional in the slot filled with a moved-from sender, and a
    // second send would not be noticed. The exchange empties it, so of two racing sends exactly
    // one gets the reply. The lock ends with this block and is not held while answering.
    reply = std::exchange(slot->reply, std::nullopt);
  }
  // The RuntimeError arrives when the awaitable is awaited, not when send() is called.
  if (!reply) co_return exception_result(PyExc_RuntimeError, "hook decision already sent");
  reply->send(std::move(decision));  // after the adapter's time-out: dropped, not an error
  co_return none_result();
}

PyObject* send(const NodeHookDecisionSenderState& slot, Instance<HookDecisionValue> decision) {
  // The decision is converted now, while the Python object is at hand; the operation then holds
  // only C++ values and its own share of the slot.
  return to_awaitable(send_operation(slot, to_core_decision(*decision)));
}

// Calling the sender is send(decision), parsed as a call of the object (hand-written: tp_call).
PyObject* call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[1];
    if (!parse_new_args("NodeHookDecisionSender", {"decision"}, 1, args, kwargs, argv)) {
      return nullptr;
    }
    Instance<HookDecisionValue> decision;
    if (!from_py(argv[0], "decision", decision)) return nullptr;
    // Goes through the same slot as the send method, so calling the sender and then using
    // send(decision) also counts as a second send.
    return send(unbox<NodeHookDecisionSenderState>(self), decision);
  });
}

// For tests: (events queued, handshakes waiting for room to announce theirs).
PyObject* event_backlog(PyObject* self, PyObject*) {
  // Registered directly in receiver_methods with METH_NOARGS, so it needs its own barrier to keep
  // C++ exceptions out of the interpreter.
  return barrier(
      [&] { return backlog_tuple(unbox<NodeHookReceiverState>(self).handshakes->events); });
}

PyMethodDef receiver_methods[] = {
    method<"recv()", recv>(
        "Await the next handshake event as (HookHandshakeInfo, NodeHookDecisionSender); None once "
        "the node has shut down."),
    {"_event_backlog", event_backlog, METH_NOARGS, nullptr},
    kEndOfMethods,
};

PyMethodDef sender_methods[] = {
    method<"send(decision)", send>(
        "Answer the event with a HookDecision; once per sender (a second send raises "
        "RuntimeError)."),
    kEndOfMethods,
};

PyType_Slot receiver_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<NodeHookReceiverState>)},
    {Py_tp_methods, receiver_methods},
    {Py_tp_doc, const_cast<char*>("The handshake events of a node built with hooks.")},
    {0, nullptr},
};

PyType_Slot sender_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<NodeHookDecisionSenderState>)},
    {Py_tp_methods, sender_methods},
    {Py_tp_call, reinterpret_cast<void*>(call)},
    {Py_tp_doc, const_cast<char*>("The one-shot answer to one handshake event; calling it is "
                                  "the same as send(decision).")},
    {0, nullptr},
};

PyType_Spec receiver_spec = {"vorel.NodeHookReceiver", sizeof(Box<NodeHookReceiverState>), 0,
                             kObjectFlags, receiver_slots};
PyType_Spec sender_spec = {"vorel.NodeHookDecisionSender", sizeof(Box<NodeHookDecisionSenderState>),
                           0, kObjectFlags, sender_slots};
TypeCell receiver_type(&receiver_spec);
TypeCell sender_type(&sender_spec);

PyObject* new_decision_sender(runtime::OneShotSender<admission::CoreAfterHandshakeDecision> reply) {
  PyTypeObject* type = sender_type.get();
  if (type == nullptr) return nullptr;
  auto slot = std::make_shared<DecisionSlot>();
  // Filling the optional marks the event as unanswered; a slot left empty would make the first
  // send fail as already sent.
  slot->reply.emplace(std::move(reply));
  return box(type, std::move(slot));
}

}  // namespace

PyObject* new_node_hook_receiver(admission::CoreHookReceiver receiver) {
  PyTypeObject* type = receiver_type.get();
  // Checked before anything is spawned, so a failure here leaves no task running.
  if (type == nullptr) return nullptr;
  NodeHookReceiverState state;
  // The task owns the before_connect channel, and the state owns the task. If boxing fails below,
  // destroying the state stops it again.
  state.connect_answerer = std::make_shared<runtime::AbortOnDrop>(
      runtime::spawn(accept_every_connect(std::move(receiver.before_connect))));
  state.handshakes = std::make_shared<HandshakeEvents>(std::move(receiver.after_handshake));
  return box(type, std::move(state));
}

int register_hooks(PyObject* module) {
  // The classes from events.cpp come first, and the first failure ends the registration with -1.
  if (add_hook_event_classes(module) < 0) return -1;
  if (receiver_type.add_to(module) < 0) return -1;
  return sender_type.add_to(module);
}

}  // namespace vorel::py
