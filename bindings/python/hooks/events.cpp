// The plain hook classes: HookConnectInfo, HookHandshakeInfo, HookDecision, and the inert
// HookReceiver, HookRegistration and HookManager, kept so the Python surface is complete.
#include "bindings/python/glue/args.h"
#include "bindings/python/glue/method.h"
#include "bindings/python/hooks/internal.h"

namespace vorel::py {
namespace {

// Py_TPFLAGS_BASETYPE is absent, so Python code cannot subclass these types. hook_decision_arg
// relies on that: its exact type comparison would turn away instances of a subclass.
constexpr unsigned long kValueFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
// The added flag leaves the type without a constructor, so calling it from Python raises
// TypeError.
constexpr unsigned long kInertFlags = kValueFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// --- HookConnectInfo and HookHandshakeInfo
// ---------------------------------------------------------

using admission::CoreHookConnectInfo;
using admission::CoreHookHandshakeInfo;

// Fills the id and ALPN shared by both info classes from optional arguments.
template <typename Info>
bool fill_info(Info& info, PyObject* id, PyObject* alpn) {
  // A null pointer stands for an argument the caller left out, and the field then keeps the
  // default from the struct. A false result means a conversion failed; `info` may be half filled
  // by then, so the callers discard it and return nullptr.
  if (id != nullptr) {
    auto text = to_string(id, "remote_endpoint_id");
    if (!text) return false;
    info.remote_endpoint_id = std::move(*text);
  }
  if (alpn != nullptr) {
    auto bytes = to_bytes(alpn, "alpn");
    if (!bytes) return false;
    // The info owns a copy of the bytes, so it can outlive the Python argument.
    info.alpn = bytes->to_vector();
  }
  return true;
}

PyObject* connect_info_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return barrier([&]() -> PyObject* {
    // The entries start as null so that fill_info can tell an omitted argument from one that was
    // passed. HookConnectInfo(alpn=b"x") leaves argv[0] null and sets argv[1].
    PyObject* argv[2] = {nullptr, nullptr};
    if (!parse_new_args("HookConnectInfo", {"remote_endpoint_id", "alpn"}, 0, args, kwargs, argv)) {
      return nullptr;
    }
    admission::CoreHookConnectInfo info;
    if (!fill_info(info, argv[0], argv[1])) return nullptr;
    // `type` is the class Python is constructing, passed in by the interpreter, so the TypeCell is
    // not needed here.
    return box(type, std::move(info));
  });
}

// Works like connect_info_new with one more optional argument; the first two entries of argv keep
// the same order, so fill_info serves both.
PyObject* handshake_info_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[3] = {nullptr, nullptr, nullptr};
    if (!parse_new_args("HookHandshakeInfo", {"remote_endpoint_id", "alpn", "is_alive"}, 0, args,
                        kwargs, argv)) {
      return nullptr;
    }
    admission::CoreHookHandshakeInfo info;
    if (!fill_info(info, argv[0], argv[1])) return nullptr;
    if (argv[2] != nullptr) {
      auto alive = to_bool(argv[2], "is_alive");
      // This tests whether the conversion worked, not the flag itself: is_alive=False gives a
      // filled optional holding false, which passes here and is stored by the next line.
      if (!alive) return nullptr;
      info.is_alive = *alive;
    }
    return box(type, std::move(info));
  });
}

PyGetSetDef connect_info_getset[] = {
    attribute<&CoreHookConnectInfo::remote_endpoint_id>(
        "remote_endpoint_id", "The remote endpoint id (64 lower-case hex characters)."),
    attribute<&CoreHookConnectInfo::alpn>("alpn", "The ALPN of the attempt."),
    kEndOfGetters,
};

PyGetSetDef handshake_info_getset[] = {
    attribute<&CoreHookHandshakeInfo::remote_endpoint_id>(
        "remote_endpoint_id", "The remote endpoint id (64 lower-case hex characters)."),
    attribute<&CoreHookHandshakeInfo::alpn>("alpn", "The negotiated ALPN."),
    attribute<&CoreHookHandshakeInfo::is_alive>(
        "is_alive", "Whether the connection was open when the event was built."),
    kEndOfGetters,
};

// The type given to box_dealloc must be the one that connect_info_new boxes and that
// connect_info_spec measures with sizeof. A mismatch would run the wrong destructor on the
// payload.
PyType_Slot connect_info_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(connect_info_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<admission::CoreHookConnectInfo>)},
    {Py_tp_getset, connect_info_getset},
    {Py_tp_doc, const_cast<char*>("HookConnectInfo(remote_endpoint_id='', alpn=b'')\n--\n\n"
                                  "One outgoing connection attempt.")},
    {0, nullptr},
};

PyType_Slot handshake_info_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(handshake_info_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<admission::CoreHookHandshakeInfo>)},
    {Py_tp_getset, handshake_info_getset},
    {Py_tp_doc,
     const_cast<char*>("HookHandshakeInfo(remote_endpoint_id='', alpn=b'', is_alive=False)\n--\n\n"
                       "One completed handshake, to be admitted or refused.")},
    {0, nullptr},
};

// The basic size covers the object header and the C++ payload together, since box constructs the
// value in the same allocation.
PyType_Spec connect_info_spec = {"vorel.HookConnectInfo",
                                 sizeof(Box<admission::CoreHookConnectInfo>), 0, kValueFlags,
                                 connect_info_slots};
PyType_Spec handshake_info_spec = {"vorel.HookHandshakeInfo",
                                   sizeof(Box<admission::CoreHookHandshakeInfo>), 0, kValueFlags,
                                   handshake_info_slots};
// Constructing a cell only stores the spec's address, so these globals need no running
// interpreter. The type object is made on the first get() or add_to().
TypeCell connect_info_type(&connect_info_spec);
TypeCell handshake_info_type(&handshake_info_spec);

// --- HookDecision
// ----------------------------------------------------------------------------------

PyTypeObject* decision_type();

PyObject* decision_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return barrier([&]() -> PyObject* {
    // The constructor takes no arguments, but C++ has no arrays of length zero, so one entry that
    // stays unread is passed. Any argument given by the caller makes the parse fail.
    PyObject* unused[1] = {nullptr};
    if (!parse_new_args("HookDecision", {}, 0, args, kwargs, unused)) return nullptr;
    return box(type, HookDecisionValue{});
  });
}

// Boxes the same default value as HookDecision(), so both ways give an equal decision. A static
// method receives no class, hence the lookup through decision_type().
PyObject* create_allow() {
  PyTypeObject* type = decision_type();
  return type ? box(type, HookDecisionValue{}) : nullptr;
}

// The initialiser follows the field order is_allowed, error_code, reason: create_deny(7, b"no")
// stores false, 7 and the two bytes of "no". Code and reason are both set even when they are 0 or
// empty, so the fallbacks that to_core_decision has for missing values do not replace them.
PyObject* create_deny(uint32_t error_code, ByteArg reason) {
  PyTypeObject* type = decision_type();
  return type ? box(type, HookDecisionValue{false, error_code, reason.to_vector()}) : nullptr;
}

// `is_allowed` and `allow` read the same member, so the two names cannot disagree.
PyGetSetDef decision_getset[] = {
    attribute<&HookDecisionValue::is_allowed>("is_allowed",
                                              "Whether this decision allows the connection."),
    attribute<&HookDecisionValue::is_allowed>(
        "allow",
        "Whether this decision allows the connection.\n"
        "Alias of `is_allowed`, kept for backwards compatibility."),
    attribute<&HookDecisionValue::error_code>("error_code",
                                              "The refusal's application error code, or None."),
    attribute<&HookDecisionValue::reason>("reason", "The refusal's reason bytes, or None."),
    kEndOfGetters,
};

PyMethodDef decision_methods[] = {
    static_method<"create_allow()", create_allow>("A decision that allows the connection."),
    static_method<"create_deny(error_code, reason)", create_deny>(
        "A decision that refuses the connection, closing it with `error_code` and `reason`."),
    kEndOfMethods,
};

PyType_Slot decision_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(decision_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<HookDecisionValue>)},
    {Py_tp_getset, decision_getset},
    {Py_tp_methods, decision_methods},
    {Py_tp_doc, const_cast<char*>("HookDecision()\n--\n\n"
                                  "The answer to a handshake event: allow, or deny with a code "
                                  "and reason.")},
    {0, nullptr},
};

PyType_Spec decision_spec = {"vorel.HookDecision", sizeof(Box<HookDecisionValue>), 0, kValueFlags,
                             decision_slots};
// The cell needs the spec, the spec needs the slots, and the slots lead to create_allow and
// create_deny, which need the cell. Declaring decision_type() ahead of them and defining it after
// the cell breaks that circle.
TypeCell decision_cell(&decision_spec);

PyTypeObject* decision_type() { return decision_cell.get(); }

// --- The inert classes
// -----------------------------------------------------------------------------

struct Nothing {};
struct Registration {
  bool has_before_connect = false;
  bool has_after_connect = false;
};

// The answer is constant and the object is not looked at, since a HookReceiver holds no state.
bool has_pending(PyObject*) { return false; }

// HookManager keeps no callbacks. A caller who hands it one believes admission is enforced, so
// that is said loudly; None is what the defaults pass and stays silent. Returns -1 when the
// warning was turned into an exception.
int warn_if_callback(PyObject* callback) {
  // Null is an omitted constructor argument and None an explicit one; both count as no callback.
  if (callback == nullptr || callback == Py_None) return 0;
  // PyErr_WarnEx returns 0 when the warning was shown or filtered out, and -1 with an exception
  // set when the filters turn warnings into errors. Stack level 1 attributes it to the Python line
  // now running, which is the one that called HookManager or a setter.
  return PyErr_WarnEx(PyExc_RuntimeWarning,
                      "HookManager ignores callbacks: nothing is admitted or refused through it; "
                      "use EndpointConfig(enable_hooks=True) and NodeHookReceiver",
                      1);
}

// Serves both set_before_connect and set_after_connect. A negative result must become nullptr
// here: returning None with an exception set would make the interpreter raise SystemError.
PyObject* ignore_callback(PyObject*, PyObject* callback) {
  if (warn_if_callback(callback) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* manager_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[2] = {nullptr, nullptr};
    if (!parse_new_args("HookManager", {"_before_connect", "_after_connect"}, 0, args, kwargs,
                        argv)) {
      return nullptr;
    }
    // Each callback is judged by itself, so HookManager(f, g) issues two warnings. If the first
    // becomes an exception, `||` skips the second call, which must not run with an error already
    // set.
    if (warn_if_callback(argv[0]) < 0 || warn_if_callback(argv[1]) < 0) return nullptr;
    return box(type, Nothing{});
  });
}

PyMethodDef receiver_methods[] = {
    method<"has_pending()", has_pending>(
        "Always False: events reach Python through NodeHookReceiver."),
    kEndOfMethods,
};

PyGetSetDef registration_getset[] = {
    attribute<&Registration::has_before_connect>("has_before_connect",
                                                 "Whether a before-connect hook is set."),
    attribute<&Registration::has_after_connect>("has_after_connect",
                                                "Whether an after-connect hook is set."),
    kEndOfGetters,
};

PyMethodDef manager_methods[] = {
    method<"set_before_connect(_callback)", ignore_callback>(
        "Accepted and ignored (with a RuntimeWarning unless None); returns None."),
    method<"set_after_connect(_callback)", ignore_callback>(
        "Accepted and ignored (with a RuntimeWarning unless None); returns None."),
    kEndOfMethods,
};

// Although Nothing has no destructor work, the slot is still needed: box_dealloc also frees the
// object and drops the reference that an instance holds on its heap type.
PyType_Slot receiver_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Nothing>)},
    {Py_tp_methods, receiver_methods},
    {Py_tp_doc, const_cast<char*>("A placeholder receiver with no events.")},
    {0, nullptr},
};
PyType_Slot registration_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Registration>)},
    {Py_tp_getset, registration_getset},
    {Py_tp_doc, const_cast<char*>("A placeholder record of registered hooks.")},
    {0, nullptr},
};
PyType_Slot manager_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(manager_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Nothing>)},
    {Py_tp_methods, manager_methods},
    {Py_tp_doc,
     const_cast<char*>(
         "HookManager(_before_connect=None, _after_connect=None)\n--\n\n"
         "A simplified interface that keeps no callbacks. The real hook system uses channels with "
         "configurable time-outs, registered at endpoint creation through "
         "EndpointConfig(enable_hooks=True).")},
    {0, nullptr},
};

PyType_Spec receiver_spec = {"vorel.HookReceiver", sizeof(Box<Nothing>), 0, kInertFlags,
                             receiver_slots};
PyType_Spec registration_spec = {"vorel.HookRegistration", sizeof(Box<Registration>), 0,
                                 kInertFlags, registration_slots};
// Unlike the two specs above, this one uses kValueFlags, because HookManager can be constructed
// from Python through manager_new.
PyType_Spec manager_spec = {"vorel.HookManager", sizeof(Box<Nothing>), 0, kValueFlags,
                            manager_slots};
TypeCell receiver_type(&receiver_spec);
TypeCell registration_type(&registration_spec);
TypeCell manager_type(&manager_spec);

}  // namespace

// Lets recv() of NodeHookReceiver hand out a handshake event. It boxes the core's value directly,
// without going through handshake_info_new and its argument parsing.
PyObject* new_hook_handshake_info(admission::CoreHookHandshakeInfo info) {
  PyTypeObject* type = handshake_info_type.get();
  return type ? box(type, std::move(info)) : nullptr;
}

// The result points into the Python object itself, so it is valid only while the caller keeps
// `object` alive. It is nullptr when the type could not be created or when `object` is not a
// HookDecision.
const HookDecisionValue* hook_decision_arg(PyObject* object, const char* argument) {
  PyTypeObject* type = decision_type();
  if (type == nullptr) return nullptr;
  if (Py_TYPE(object) != type) {
    raise_wrong_type(object, argument, "HookDecision");
    return nullptr;
  }
  return &unbox<HookDecisionValue>(object);
}

int add_hook_event_classes(PyObject* module) {
  // Stops at the first failure. Classes added before it stay in the module, so the caller has to
  // treat -1 as a failed import.
  for (TypeCell* cell : {&connect_info_type, &handshake_info_type, &decision_cell, &receiver_type,
                         &registration_type, &manager_type}) {
    if (cell->add_to(module) < 0) return -1;
  }
  return 0;
}

}  // namespace vorel::py
