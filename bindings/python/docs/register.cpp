// The documents area's registration step: DocsClient, DocHandle, the value classes, then
// docs_client.
#include "bindings/python/docs/internal.h"
#include "bindings/python/glue/py.h"
#include "bindings/python/registration.h"

namespace vorel::py {

int register_docs(PyObject* module) {
  if (add_docs_client_class(module) < 0) return -1;
  if (add_doc_handle_class(module) < 0) return -1;
  if (add_doc_value_classes(module) < 0) return -1;
  return add_function(module, &docs_client_def);
}

}  // namespace vorel::py
