// What the other binding areas take from the node area: the node held by a MeshNode.
#pragma once

#include <Python.h>

#include "core/src/lib/node/node.h"

namespace vorel::py {

// The node held by a MeshNode; nullptr with TypeError naming `argument` for other objects.
const node::CoreNode* mesh_node_arg(PyObject* object, const char* argument);

}  // namespace vorel::py
