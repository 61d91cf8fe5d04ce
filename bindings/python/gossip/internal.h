// Shared between the files of the gossip area: the topic handle the client's `subscribe` resolves
// to, and what each file adds to the module.
#pragma once

#include <Python.h>

#include "core/src/lib/gossip_service/gossip_client.h"

namespace vorel::py {

inline constexpr unsigned long kGossipObjectFlags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// A GossipTopicHandle holding `topic`; nullptr with an error set on failure.
PyObject* new_gossip_topic(gossip_service::CoreGossipTopic topic);

int add_gossip_topic_class(PyObject* module);   // GossipTopicHandle
int add_gossip_client_class(PyObject* module);  // GossipClient

// gossip_client(node) (METH_FASTCALL | METH_KEYWORDS).
extern PyMethodDef gossip_client_def;

}  // namespace vorel::py
