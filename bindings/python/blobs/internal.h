// Shared between the files of the blobs area: the result records one file builds for the
// other's operations, and what each file adds to the module.
#pragma once

#include <Python.h>

#include "core/src/lib/blob_service/blobs_client.h"

namespace vorel::py {

inline constexpr unsigned long kBlobObjectFlags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// TagInfo, BlobStatusResult, BlobObserveResult, BlobLocalInfo; nullptr with an error set on
// failure.
PyObject* new_tag_info(blob_service::CoreTagInfo info);
PyObject* new_blob_status(blob_service::CoreBlobStatus status);
PyObject* new_observe_result(blob_service::CoreObserveResult result);
PyObject* new_local_info(blob_service::CoreLocalInfo info);

int add_blob_result_classes(PyObject* module);  // TagInfo ... BlobLocalInfo
int add_blobs_client_class(PyObject* module);   // BlobsClient

// blobs_client(node) (METH_FASTCALL | METH_KEYWORDS).
extern PyMethodDef blobs_client_def;

}  // namespace vorel::py
