// The Python face of nodes: MeshNode and the module function `net_client`.
#pragma once

#include <Python.h>

#include "core/src/lib/node/node.h"

namespace vorel::py {

// The node held by a MeshNode; nullptr with TypeError naming `argument` for other objects.
const node::CoreNode* mesh_node_arg(PyObject* object, const char* argument);

int add_mesh_node_class(PyObject* module);

extern PyMethodDef net_client_def;

}  // namespace vorel::py
