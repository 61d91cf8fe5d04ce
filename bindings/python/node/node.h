// What the other binding areas take from the node area: the node held by a MeshNode.
#pragma once

#include <Python.h>

#include "bindings/python/glue/convert.h"
#include "core/src/lib/node/node.h"

namespace vorel::py {

// The node held by a MeshNode; nullptr with TypeError naming `argument` for other objects.
const node::CoreNode* mesh_node_arg(PyObject* object, const char* argument);
// A declared-method parameter (convert.h) that must be a MeshNode.
inline bool from_py(PyObject* value, const char* name, Instance<node::CoreNode>& out) {
  out.value = mesh_node_arg(value, name);
  return out.value != nullptr;
}

}  // namespace vorel::py
