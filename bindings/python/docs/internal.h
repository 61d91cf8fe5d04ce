// Shared between the files of the documents area: the objects one file makes for another's
// operations, and what each file adds to the module.
#pragma once

#include <Python.h>

#include <string>
#include <utility>

#include "bindings/python/glue/args.h"
#include "bindings/python/glue/bridge.h"
#include "bindings/python/glue/py.h"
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

// A method of one text argument named `name`: the text, checked to be a str, handed to `call`.
template <typename Call>
PyObject* with_text_argument(const char* function, const char* name, PyObject* const* args,
                             Py_ssize_t nargs, PyObject* kwnames, Call call) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[1];
    if (!parse_args(function, {name}, 1, args, nargs, kwnames, argv)) return nullptr;
    auto text = to_string(argv[0], name);
    if (!text) return nullptr;
    return call(std::move(*text));
  });
}

// An awaitable for an argument that did not parse (a CoreDoc's or a CoreDocsClient's), failing
// as the core failed when it parsed the texts itself: "node is closed" first, then the parser's
// message, both as MeshError.
template <typename Target>
runtime::Task<PyBuilder> refuse(Target target, Error refusal) {
  if (Status open = target.check_open(); !open) co_return mesh_error_result(open.error());
  co_return mesh_error_result(std::move(refusal));
}

template <typename Target>
PyObject* refuse_when_awaited(const Target& target, Error refusal) {
  return to_awaitable(refuse(target, std::move(refusal)));
}

// docs_client(node) (METH_FASTCALL | METH_KEYWORDS).
extern PyMethodDef docs_client_def;

}  // namespace vorel::py
