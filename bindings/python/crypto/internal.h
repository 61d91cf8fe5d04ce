// The two record classes of the `crypto` binding area, `NamespaceCapability` and `HpkeEnvelope`,
// defined in their own files and registered by `register_crypto`.
//
// GIL: held.
#pragma once

#include <Python.h>

#include "bindings/python/glue/convert.h"
#include "core/src/hpke_envelope/hpke_envelope.h"

namespace vorel::py {

// The type objects (borrowed; created on first use). nullptr with an error set on failure.
PyTypeObject* namespace_capability_type();
PyTypeObject* hpke_envelope_type();

// A new HpkeEnvelope instance holding `envelope`.
PyObject* new_hpke_envelope(envelope::HpkeEnvelope envelope);

// A declared-method parameter (convert.h) that must be an HpkeEnvelope.
bool from_py(PyObject* value, const char* name, Instance<envelope::HpkeEnvelope>& out);

}  // namespace vorel::py
