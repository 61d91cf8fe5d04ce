// Shared between the files of the hooks area.
#pragma once

#include <Python.h>

#include <optional>
#include <vector>

#include "bindings/python/glue/convert.h"
#include "bindings/python/glue/py.h"
#include "bindings/python/hooks/hooks.h"

namespace vorel::py {

// A HookDecision as Python built it.
struct HookDecisionValue {
  bool is_allowed = true;
  std::optional<uint32_t> error_code;
  std::optional<std::vector<uint8_t>> reason;
};

PyObject* new_hook_handshake_info(admission::CoreHookHandshakeInfo info);
// The decision held by a HookDecision; nullptr with TypeError naming `argument` otherwise.
const HookDecisionValue* hook_decision_arg(PyObject* object, const char* argument);
inline bool from_py(PyObject* value, const char* name, Instance<HookDecisionValue>& out) {
  out.value = hook_decision_arg(value, name);
  return out.value != nullptr;
}

// HookConnectInfo, HookHandshakeInfo, HookDecision, HookReceiver, HookRegistration, HookManager.
int add_hook_event_classes(PyObject* module);

}  // namespace vorel::py
