// The blobs area's registration step: the result classes, BlobsClient, then blobs_client.
#include "bindings/python/blobs/internal.h"
#include "bindings/python/glue/py.h"
#include "bindings/python/registration.h"

namespace vorel::py {

int register_blobs(PyObject* module) {
  if (add_blob_result_classes(module) < 0) return -1;
  if (add_blobs_client_class(module) < 0) return -1;
  return add_function(module, &blobs_client_def);
}

}  // namespace vorel::py
