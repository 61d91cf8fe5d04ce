// ReactorHandle (the event stream of one reactor), ReactorFeeder, `start_reactor` and
// `create_reactor`, and the reactor's two registration steps.
#include "bindings/python/glue/args.h"
#include "bindings/python/glue/backlog.h"
#include "bindings/python/glue/bridge.h"
#include "bindings/python/glue/error.h"
#include "bindings/python/glue/method.h"
#include "bindings/python/net/net.h"
#include "bindings/python/node/internal.h"
#include "bindings/python/node/node.h"
#include "bindings/python/registration.h"
#include "core/src/reactor/reactor.h"
#include "platform/runtime/detail/waiter.h"

namespace vorel::py {
namespace {

using runtime::Task;

constexpr unsigned long kObjectFlags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;

struct HandleState {
  runtime::AsyncMutex turn;  // next_event callers take turns; each event goes to one of them
  reactor::EventReceiver events;
  reactor::NonRpcReceiver non_rpc;  // held so that the accept loop sees a live receiver
};
using HandleBox = std::shared_ptr<HandleState>;

PyBuilder event_result(reactor::ReactorEvent event) {
  return [event = std::move(event)]() mutable { return new_reactor_event(std::move(event)); };
}

// How many events one await may take: one ReactorEvent (next_event), or a list of up to
// `most` (next_events).
struct Take {
  std::optional<size_t> most;  // nullopt: one event, not a list
};

// What an await returns once its first event is here: that event, or a list of it and of those
// already queued behind it, up to `take.most`. The list is made where it is built, on the loop
// thread, by a caller who still holds the turn, so that callers' events keep their order.
PyBuilder first_event_result(HandleBox state, reactor::ReactorEvent first, Take take) {
  if (!take.most) return event_result(std::move(first));
  return [state = std::move(state), first = std::move(first), most = *take.most]() mutable {
    std::vector<reactor::ReactorEvent> events;
    events.push_back(std::move(first));
    while (events.size() < most) {
      auto more = state->events.try_recv();
      if (!more) break;
      events.push_back(std::move(*more));
    }
    Ref list = Ref::steal(PyList_New(Py_ssize_t(events.size())));
    if (!list) return static_cast<PyObject*>(nullptr);
    for (size_t i = 0; i < events.size(); ++i) {
      PyObject* event = new_reactor_event(std::move(events[i]));
      // PyList_SetItem takes the reference, also when it fails.
      if (event == nullptr || PyList_SetItem(list.get(), Py_ssize_t(i), event) < 0) {
        return static_cast<PyObject*>(nullptr);
      }
    }
    return list.release();
  };
}

// What an await returns once no event can come: None, or an empty list.
PyBuilder no_event_result(Take take) {
  if (!take.most) return none_result();
  return [] { return PyList_New(0); };
}

Task<PyBuilder> next_event_operation(HandleBox state, Take take) {
  auto turn = co_await state->turn.lock();
  auto event = co_await state->events.recv();
  if (!event) co_return no_event_result(take);
  co_return first_event_result(state, std::move(*event), take);
}

// Waits on the event channel for a next_event caller who has the turn, without a task: the
// channel's sender settles the future directly, so that waiting costs the runtime nothing.
class EventWaiter final : public runtime::detail::Waiter<std::optional<reactor::ReactorEvent>> {
 public:
  EventWaiter(std::shared_ptr<FutureSettler> settler, HandleBox state,
              runtime::AsyncMutex::Guard turn, Take take)
      : settler_(std::move(settler)), state_(std::move(state)), turn_(std::move(turn)), take_(take) {}

 private:
  // Runs under the channel's mutex: the handle state and the turn go with the outcome to the
  // loop thread, since dropping the last hold on the state here would close the channel's
  // receiver under that very mutex.
  void deliver(std::error_code error, std::optional<reactor::ReactorEvent> event) override {
    PyBuilder build = error    ? mesh_error_result(Error::cancelled())  // the future was cancelled
                      : !event ? no_event_result(take_)
                               : first_event_result(state_, std::move(*event), take_);
    settler_->settle([build = std::move(build), state = std::move(state_),
                      turn = std::move(turn_)]() mutable { return build(); });
  }

  std::shared_ptr<FutureSettler> settler_;
  HandleBox state_;  // keeps the channel's receiver while we wait on it
  std::optional<runtime::AsyncMutex::Guard> turn_;
  Take take_;
};

PyObject* await_events(const HandleBox& state, Take take) {
  auto target = new_loop_future();  // before an event is taken: it is not lost
  if (!target) return nullptr;
  auto turn = state->turn.try_lock();
  // Waiting for the callers before: their events come first.
  if (!turn) return to_awaitable(next_event_operation(state, take), std::move(*target));
  // An event already queued is handed over at once (with those behind it, for a list: the turn
  // is held until the list is built).
  if (auto event = state->events.try_recv()) {
    PyBuilder build = first_event_result(state, std::move(*event), take);
    return ready_awaitable([build = std::move(build), turn = std::move(*turn)]() mutable {
      return build();
    }, std::move(*target));
  }
  std::shared_ptr<FutureSettler> settler;
  auto parked = std::make_shared<std::weak_ptr<EventWaiter>>();  // set once enrolled
  PyObject* future = settled_later(
      settler,
      [state, parked] {
        if (auto waiter = parked->lock()) state->events.withdraw(waiter);
      },
      std::move(*target));
  if (future == nullptr) return nullptr;
  auto waiter = std::make_shared<EventWaiter>(settler, state, std::move(*turn), take);
  *parked = waiter;
  state->events.enroll(std::move(waiter));
  return future;
}

PyObject* next_event(const HandleBox& state) { return await_events(state, Take{}); }

// A count argument of 1 or more; 0 gives ValueError `zero_text`.
bool positive_count(PyObject* value, const char* name, const char* zero_text, size_t& out) {
  auto count = to_u64(value, name);
  if (!count) return false;
  if (*count == 0) {
    raise(PyExc_ValueError, zero_text);
    return false;
  }
  out = size_t(*count);
  return true;
}

// The batch size argument of next_events.
struct MaxEvents {
  size_t value = 0;
};
bool from_py(PyObject* value, const char* name, MaxEvents& out) {
  return positive_count(value, name, "max_events must be at least 1", out.value);
}

PyObject* next_events(const HandleBox& state, MaxEvents most) {
  return await_events(state, Take{most.value});
}

// For tests: (events queued, calls waiting for room to announce theirs).
PyObject* event_backlog(PyObject* self, PyObject*) {
  return barrier([&] { return backlog_tuple(unbox<HandleBox>(self)->events); });
}

PyMethodDef handle_methods[] = {
    method<"next_event(/)", next_event>(
        "Await the next ReactorEvent; None once every sender of the event channel is gone."),
    method<"next_events(max_events, /)", next_events>(
        "Await a list of up to max_events ReactorEvents: the next one, and those already queued\n"
        "behind it, in order, for one crossing into Python instead of one per event. The list\n"
        "is empty once every sender of the event channel is gone."),
    {"_event_backlog", event_backlog, METH_NOARGS, nullptr},
    kEndOfMethods,
};

PyType_Slot handle_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<HandleBox>)},
    {Py_tp_methods, handle_methods},
    {Py_tp_doc, const_cast<char*>("The events of one reactor: calls and closed connections.")},
    {0, nullptr},
};

PyType_Spec handle_spec = {"vorel.ReactorHandle", sizeof(Box<HandleBox>), 0, kObjectFlags,
                           handle_slots};
TypeCell handle_type(&handle_spec);

using FeederBox = reactor::ReactorFeeder;

void feed(const FeederBox& feeder, Instance<connection::RpcConnection> conn) {
  reactor::feed(feeder, *conn);
}

PyMethodDef feeder_methods[] = {
    method<"feed(conn)", feed>(
        "Serve the MeshConnection `conn` with this reactor: its calls arrive as events."),
    kEndOfMethods,
};

PyType_Slot feeder_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<FeederBox>)},
    {Py_tp_methods, feeder_methods},
    {Py_tp_doc, const_cast<char*>("Hands connections accepted by Python to a reactor.")},
    {0, nullptr},
};

PyType_Spec feeder_spec = {"vorel.ReactorFeeder", sizeof(Box<FeederBox>), 0, kObjectFlags,
                           feeder_slots};
TypeCell feeder_type(&feeder_spec);

// The channel capacity argument of the reactor functions; 0 is not a usable channel size.
struct ChannelCapacity {
  size_t value = 0;
};
bool from_py(PyObject* value, const char* name, ChannelCapacity& out) {
  return positive_count(value, name, "channel_capacity must be at least 1", out.value);
}

PyObject* new_handle(reactor::EventReceiver events, reactor::NonRpcReceiver non_rpc) {
  PyTypeObject* type = handle_type.get();
  if (type == nullptr) return nullptr;
  auto state = std::make_shared<HandleState>(HandleState{{}, std::move(events), std::move(non_rpc)});
  return box(type, std::move(state));
}

PyObject* start_reactor(Instance<node::CoreNode> node, ChannelCapacity capacity) {
  ensure_runtime();
  auto started = reactor::start_reactor_on(*node, capacity.value);
  return new_handle(std::move(started.events), std::move(started.non_rpc));
}

PyObject* create_reactor(ChannelCapacity capacity) {
  ensure_runtime();
  auto reactor = reactor::create_reactor(capacity.value);
  PyTypeObject* feeder_class = feeder_type.get();
  if (!feeder_class) return nullptr;
  Ref handle = Ref::steal(new_handle(std::move(reactor.events), std::move(reactor.non_rpc)));
  Ref feeder = Ref::steal(handle ? box(feeder_class, std::move(reactor.feeder)) : nullptr);
  if (!feeder) return nullptr;
  return PyTuple_Pack(2, handle.get(), feeder.get());
}

PyMethodDef start_reactor_def = function<"start_reactor(node, channel_capacity)", start_reactor>(
    "Start a reactor on the MeshNode's framework-ALPN connections: returns a ReactorHandle whose\n"
    "next_event() yields the calls of every \"vorel/1\" connection.");

PyMethodDef create_reactor_def = function<"create_reactor(channel_capacity)", create_reactor>(
    "Create a reactor fed by hand: returns (ReactorHandle, ReactorFeeder). Connections given to\n"
    "the feeder are served; their calls arrive through the handle's next_event().");

}  // namespace

int register_node_reactor_classes(PyObject* module) {
  if (handle_type.add_to(module) < 0) return -1;
  if (add_reactor_event_class(module) < 0) return -1;
  if (add_call_object_classes(module) < 0) return -1;
  return feeder_type.add_to(module);
}

int register_node_reactor_functions(PyObject* module) {
  if (add_function(module, &start_reactor_def) < 0) return -1;
  return add_function(module, &create_reactor_def);
}

}  // namespace vorel::py
