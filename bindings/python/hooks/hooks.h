// What the other binding areas take from the hooks area: the node's hook receiver.
// GIL: held for every function here.
#pragma once

#include <Python.h>

#include "core/src/lib/admission/hooks_adapter.h"

namespace vorel::py {

// A new NodeHookReceiver over a taken receiver; starts the task answering before-connect
// events with accept. Call on a runtime worker or with the runtime configured.
PyObject* new_node_hook_receiver(admission::CoreHookReceiver receiver);

}  // namespace vorel::py
