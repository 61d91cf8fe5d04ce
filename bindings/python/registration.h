// How each binding area adds its classes, functions and constants to the module. The module's
// exec step calls these in the order of the module's registration table; each returns 0, or -1
// with a Python error set. The exception types are process-wide and come from the error glue
// (`register_exceptions`), ahead of everything here.
//
// The node and net areas interleave in that table (MeshNode leads, the reactor's classes follow
// the net classes and its functions follow the net functions), so those two register in steps;
// every other area registers in one.
#pragma once

#include <Python.h>

namespace vorel::py {

int register_node_class(PyObject* module);              // MeshNode
int register_net_classes(PyObject* module);             // NodeAddr ... MeshRecvStream
int register_node_reactor_classes(PyObject* module);    // ReactorHandle ... ReactorFeeder
int register_net_functions(PyObject* module);           // net_client ... session_unary_call
int register_node_reactor_functions(PyObject* module);  // start_reactor, create_reactor
int register_call(PyObject* module);      // VorelCall, StreamAcquireError, RECV_* constants
int register_blobs(PyObject* module);     // TagInfo ... BlobsClient, blobs_client
int register_docs(PyObject* module);      // DocsClient ... DocEventReceiver, docs_client
int register_gossip(PyObject* module);    // GossipClient, GossipTopicHandle, gossip_client
int register_hooks(PyObject* module);     // HookConnectInfo ... NodeHookDecisionSender
int register_contract(PyObject* module);  // the `contract` submodule
int register_ticket(PyObject* module);    // VorelTicket
int register_crypto(PyObject* module);    // envelopes, capabilities, Ed25519, BLAKE3, HPKE

}  // namespace vorel::py
