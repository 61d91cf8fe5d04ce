// Shared between the files of the documents area: the objects one file makes for another's
// operations, and what each file adds to the module.
#pragma once

#include <Python.h>

#include "core/src/lib/docs_service/docs_client.h"

namespace vorel::py {

inline constexpr unsigned long kDocObjectFlags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// DocEntry, DocEvent, DocDownloadPolicy, DocEventReceiver and DocHandle holding a copy of their
// argument; nullptr with an error set on failure.
PyObject* new_doc_entry(docs_service::CoreDocEntry entry);
PyObject* new_doc_event(docs_service::CoreDocEvent event);
PyObject* new_download_policy(docs_service::CoreDownloadPolicy policy);
PyObject* new_doc_event_receiver(docs_service::CoreDocEventReceiver receiver);
PyObject* new_doc_handle(docs_service::CoreDoc doc);

int add_doc_value_classes(PyObject* module);  // DocEntry ... DocEventReceiver
int add_doc_handle_class(PyObject* module);   // DocHandle
int add_docs_client_class(PyObject* module);  // DocsClient

// docs_client(node) (METH_FASTCALL | METH_KEYWORDS).
extern PyMethodDef docs_client_def;

}  // namespace vorel::py
