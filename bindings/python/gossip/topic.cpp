// GossipTopicHandle: one subscription's broadcasts and events. The subscription is left when the
// handle goes and no operation of it is still running: each operation holds its own copy of the
// core handle.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/python/glue/args.h"
#include "bindings/python/glue/bridge.h"
#include "bindings/python/glue/error.h"
#include "bindings/python/glue/method.h"
#include "bindings/python/gossip/internal.h"
#include "platform/net/identity.h"

namespace vorel::py {
namespace {

using gossip_service::CoreGossipTopic;
using gossip_service::GossipEvent;
using runtime::Task;

// These texts are the event_type that recv() hands to Python, so changing one breaks callers that
// compare against it.
const char* kind_name(GossipEvent::Kind kind) {
  switch (kind) {
    case GossipEvent::Kind::kReceived:
      return "received";
    case GossipEvent::Kind::kNeighborUp:
      return "neighbor_up";
    case GossipEvent::Kind::kNeighborDown:
      return "neighbor_down";
    case GossipEvent::Kind::kLagged:
      return "lagged";
  }
  // Reached only if `kind` holds a value outside the cases above. With no default case in the
  // switch, a compiler that checks enum switches can still point out an enumerator left unhandled.
  return "lagged";
}

// (kind, data): the message, the neighbour's id as hex text in bytes, or None.
PyObject* event_to_py(const GossipEvent& event) {
  Ref kind = Ref::steal(new_str(kind_name(event.kind)));
  if (!kind) return nullptr;
  Ref data;
  switch (event.kind) {
    case GossipEvent::Kind::kReceived:
      data = Ref::steal(to_py_bytes(event.content));
      break;
    case GossipEvent::Kind::kNeighborUp:
    case GossipEvent::Kind::kNeighborDown:
      // The id goes out as bytes of hex text, not as str. The bytes object gets its own copy, so
      // the temporary from to_hex may end with this statement.
      data = Ref::steal(to_py_bytes(net::to_hex(event.peer)));
      break;
    case GossipEvent::Kind::kLagged:
      // Ref gives up one reference when it is destroyed, so one must be taken on None here.
      data = Ref::borrow(Py_None);
      break;
  }
  // PyTuple_Pack takes its own references to both items, so the Refs still release theirs on
  // return.
  return data ? PyTuple_Pack(2, kind.get(), data.get()) : nullptr;
}

Task<PyBuilder> run_broadcast(CoreGossipTopic topic, std::vector<uint8_t> content) {
  Status sent = co_await topic.broadcast(std::move(content));
  if (!sent) co_return mesh_error_result(std::move(sent.error()));
  co_return none_result();
}

Task<PyBuilder> run_recv(CoreGossipTopic topic) {
  std::optional<Result<GossipEvent>> next = co_await topic.recv();
  if (!next) co_return mesh_error_result(Error::closed("gossip topic closed"));
  // `next` has two layers: an empty optional is the end of the topic, handled above, while `*next`
  // is a Result that may hold an error. Only after both tests does `**next` name an event.
  if (!*next) co_return mesh_error_result(std::move(next->error()));
  // The closure owns the event and makes the Python tuple only when it is run, because event_to_py
  // needs the GIL.
  co_return [event = std::move(**next)]() { return event_to_py(event); };
}

// The bytes are copied into a vector before the coroutine is made, so the operation does not
// depend on the caller's Python object while it waits.
PyObject* broadcast(const CoreGossipTopic& topic, ByteArg data) {
  return to_awaitable(run_broadcast(topic, data.to_vector()));
}

PyObject* recv(const CoreGossipTopic& topic) { return to_awaitable(run_recv(topic)); }

PyMethodDef topic_methods[] = {
    method<"broadcast(data)", broadcast>("Broadcast a message to all peers on this topic."),
    method<"recv(/)", recv>(
        "Receive the next event from this topic.\n"
        "\n"
        "Returns a tuple (event_type: str, data: bytes | None).\n"
        "event_type is one of \"received\", \"neighbor_up\", \"neighbor_down\" or \"lagged\";\n"
        "data holds the message, the neighbor's endpoint id as UTF-8 hex, or None for \"lagged\"."),
    kEndOfMethods,
};

PyType_Slot topic_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<CoreGossipTopic>)},
    {Py_tp_methods, topic_methods},
    {Py_tp_doc, const_cast<char*>("A subscription to one gossip topic: broadcast and receive.")},
    {0, nullptr},
};

PyType_Spec topic_spec = {"vorel.GossipTopicHandle", sizeof(Box<CoreGossipTopic>), 0,
                          kGossipObjectFlags, topic_slots};
TypeCell topic_type(&topic_spec);

}  // namespace

PyObject* new_gossip_topic(CoreGossipTopic topic) {
  PyTypeObject* type = topic_type.get();
  return type ? box(type, std::move(topic)) : nullptr;
}

int add_gossip_topic_class(PyObject* module) { return topic_type.add_to(module); }

}  // namespace vorel::py
