// The plain hook classes: HookConnectInfo, HookHandshakeInfo, HookDecision, and the inert
// HookReceiver, HookRegistration and HookManager, kept so the Python surface is complete.
#include "bindings/python/glue/args.h"
#include "bindings/python/hooks/internal.h"

namespace vorel::py {
namespace {

constexpr unsigned long kValueFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
constexpr unsigned long kInertFlags = kValueFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// --- HookConnectInfo and HookHandshakeInfo
// ---------------------------------------------------------

template <typename Info>
PyObject* get_remote_endpoint_id(PyObject* self, void*) {
  return new_str(unbox<Info>(self).remote_endpoint_id);
}
template <typename Info>
PyObject* get_alpn(PyObject* self, void*) {
  return to_py_bytes(unbox<Info>(self).alpn);
}
PyObject* get_is_alive(PyObject* self, void*) {
  return PyBool_FromLong(unbox<admission::CoreHookHandshakeInfo>(self).is_alive);
}

// Fills the id and ALPN shared by both info classes from optional arguments.
template <typename Info>
bool fill_info(Info& info, PyObject* id, PyObject* alpn) {
  if (id != nullptr) {
    auto text = to_string(id, "remote_endpoint_id");
    if (!text) return false;
    info.remote_endpoint_id = std::move(*text);
  }
  if (alpn != nullptr) {
    auto bytes = to_bytes(alpn, "alpn");
    if (!bytes) return false;
    info.alpn = bytes->to_vector();
  }
  return true;
}

PyObject* connect_info_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[2] = {nullptr, nullptr};
    if (!parse_new_args("HookConnectInfo", {"remote_endpoint_id", "alpn"}, 0, args, kwargs, argv)) {
      return nullptr;
    }
    admission::CoreHookConnectInfo info;
    if (!fill_info(info, argv[0], argv[1])) return nullptr;
    return box(type, std::move(info));
  });
}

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
      if (!alive) return nullptr;
      info.is_alive = *alive;
    }
    return box(type, std::move(info));
  });
}

PyGetSetDef connect_info_getset[] = {
    {"remote_endpoint_id", get_remote_endpoint_id<admission::CoreHookConnectInfo>, nullptr,
     "The remote endpoint id (64 lower-case hex characters).", nullptr},
    {"alpn", get_alpn<admission::CoreHookConnectInfo>, nullptr, "The ALPN of the attempt.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef handshake_info_getset[] = {
    {"remote_endpoint_id", get_remote_endpoint_id<admission::CoreHookHandshakeInfo>, nullptr,
     "The remote endpoint id (64 lower-case hex characters).", nullptr},
    {"alpn", get_alpn<admission::CoreHookHandshakeInfo>, nullptr, "The negotiated ALPN.", nullptr},
    {"is_alive", get_is_alive, nullptr, "Whether the connection was open when the event was built.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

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

PyType_Spec connect_info_spec = {"vorel.HookConnectInfo",
                                 sizeof(Box<admission::CoreHookConnectInfo>), 0, kValueFlags,
                                 connect_info_slots};
PyType_Spec handshake_info_spec = {"vorel.HookHandshakeInfo",
                                   sizeof(Box<admission::CoreHookHandshakeInfo>), 0, kValueFlags,
                                   handshake_info_slots};
TypeCell connect_info_type(&connect_info_spec);
TypeCell handshake_info_type(&handshake_info_spec);

// --- HookDecision
// ----------------------------------------------------------------------------------

const HookDecisionValue& decision_of(PyObject* self) { return unbox<HookDecisionValue>(self); }

PyObject* get_is_allowed(PyObject* self, void*) {
  return PyBool_FromLong(decision_of(self).is_allowed);
}
PyObject* get_error_code(PyObject* self, void*) {
  const auto& code = decision_of(self).error_code;
  if (!code) Py_RETURN_NONE;
  return PyLong_FromUnsignedLong(*code);
}
PyObject* get_reason(PyObject* self, void*) {
  const auto& reason = decision_of(self).reason;
  if (!reason) Py_RETURN_NONE;
  return to_py_bytes(*reason);
}

PyTypeObject* decision_type();

PyObject* decision_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return barrier([&]() -> PyObject* {
    PyObject* unused[1] = {nullptr};
    if (!parse_new_args("HookDecision", {}, 0, args, kwargs, unused)) return nullptr;
    return box(type, HookDecisionValue{});
  });
}

PyObject* create_allow(PyObject*, PyObject*) {
  return barrier([&]() -> PyObject* {
    PyTypeObject* type = decision_type();
    return type ? box(type, HookDecisionValue{}) : nullptr;
  });
}

PyObject* create_deny(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[2];
    if (!parse_args("create_deny", {"error_code", "reason"}, 2, args, nargs, kwnames, argv)) {
      return nullptr;
    }
    auto code = to_uint<uint32_t>(argv[0], "error_code");
    if (!code) return nullptr;
    auto reason = to_bytes(argv[1], "reason");
    if (!reason) return nullptr;
    PyTypeObject* type = decision_type();
    return type ? box(type, HookDecisionValue{false, *code, reason->to_vector()}) : nullptr;
  });
}

PyGetSetDef decision_getset[] = {
    {"is_allowed", get_is_allowed, nullptr, "Whether this decision allows the connection.",
     nullptr},
    {"allow", get_is_allowed, nullptr,
     "Whether this decision allows the connection.\n"
     "Alias of `is_allowed`, kept for backwards compatibility.",
     nullptr},
    {"error_code", get_error_code, nullptr, "The refusal's application error code, or None.",
     nullptr},
    {"reason", get_reason, nullptr, "The refusal's reason bytes, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef decision_methods[] = {
    {"create_allow", create_allow, METH_NOARGS | METH_STATIC,
     "create_allow()\n--\n\nA decision that allows the connection."},
    {"create_deny", reinterpret_cast<PyCFunction>(create_deny),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "create_deny(error_code, reason)\n--\n\n"
     "A decision that refuses the connection, closing it with `error_code` and `reason`."},
    {nullptr, nullptr, 0, nullptr},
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
TypeCell decision_cell(&decision_spec);

PyTypeObject* decision_type() { return decision_cell.get(); }

// --- The inert classes
// -----------------------------------------------------------------------------

struct Nothing {};
struct Registration {
  bool has_before_connect = false;
  bool has_after_connect = false;
};

PyObject* has_pending(PyObject*, PyObject*) { Py_RETURN_FALSE; }

// HookManager keeps no callbacks. A caller who hands it one believes admission is enforced, so
// that is said loudly; None is what the defaults pass and stays silent. Returns -1 when the
// warning was turned into an exception.
int warn_if_callback(PyObject* callback) {
  if (callback == nullptr || callback == Py_None) return 0;
  return PyErr_WarnEx(PyExc_RuntimeWarning,
                      "HookManager ignores callbacks: nothing is admitted or refused through it; "
                      "use EndpointConfig(enable_hooks=True) and NodeHookReceiver",
                      1);
}

PyObject* ignore_callback(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[1];
    if (!parse_args("set_callback", {"_callback"}, 1, args, nargs, kwnames, argv)) return nullptr;
    if (warn_if_callback(argv[0]) < 0) return nullptr;
    Py_RETURN_NONE;
  });
}
PyObject* get_has_before_connect(PyObject* self, void*) {
  return PyBool_FromLong(unbox<Registration>(self).has_before_connect);
}
PyObject* get_has_after_connect(PyObject* self, void*) {
  return PyBool_FromLong(unbox<Registration>(self).has_after_connect);
}

PyObject* manager_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[2] = {nullptr, nullptr};
    if (!parse_new_args("HookManager", {"_before_connect", "_after_connect"}, 0, args, kwargs,
                        argv)) {
      return nullptr;
    }
    if (warn_if_callback(argv[0]) < 0 || warn_if_callback(argv[1]) < 0) return nullptr;
    return box(type, Nothing{});
  });
}

PyMethodDef receiver_methods[] = {
    {"has_pending", has_pending, METH_NOARGS,
     "has_pending($self)\n--\n\nAlways False: events reach Python through NodeHookReceiver."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef registration_getset[] = {
    {"has_before_connect", get_has_before_connect, nullptr, "Whether a before-connect hook is set.",
     nullptr},
    {"has_after_connect", get_has_after_connect, nullptr, "Whether an after-connect hook is set.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef manager_methods[] = {
    {"set_before_connect", reinterpret_cast<PyCFunction>(ignore_callback),
     METH_FASTCALL | METH_KEYWORDS,
     "set_before_connect($self, _callback)\n--\n\nAccepted and ignored (with a RuntimeWarning unless "
     "None); returns None."},
    {"set_after_connect", reinterpret_cast<PyCFunction>(ignore_callback),
     METH_FASTCALL | METH_KEYWORDS,
     "set_after_connect($self, _callback)\n--\n\nAccepted and ignored (with a RuntimeWarning unless "
     "None); returns None."},
    {nullptr, nullptr, 0, nullptr},
};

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
PyType_Spec manager_spec = {"vorel.HookManager", sizeof(Box<Nothing>), 0, kValueFlags,
                            manager_slots};
TypeCell receiver_type(&receiver_spec);
TypeCell registration_type(&registration_spec);
TypeCell manager_type(&manager_spec);

}  // namespace

PyObject* new_hook_handshake_info(admission::CoreHookHandshakeInfo info) {
  PyTypeObject* type = handshake_info_type.get();
  return type ? box(type, std::move(info)) : nullptr;
}

const HookDecisionValue* hook_decision_arg(PyObject* object, const char* argument) {
  PyTypeObject* type = decision_type();
  if (type == nullptr) return nullptr;
  if (Py_TYPE(object) != type) {
    raise_wrong_type(object, argument, "HookDecision");
    return nullptr;
  }
  return &decision_of(object);
}

int add_hook_event_classes(PyObject* module) {
  for (TypeCell* cell : {&connect_info_type, &handshake_info_type, &decision_cell, &receiver_type,
                         &registration_type, &manager_type}) {
    if (cell->add_to(module) < 0) return -1;
  }
  return 0;
}

}  // namespace vorel::py
