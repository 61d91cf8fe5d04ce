// The `NamespaceCapability` class: a read or write capability for one document namespace. No
// public constructor: instances come from `read`, `write` and the decoders. The representation
// never shows key material. Failures raise ValueError.
//
// GIL: held throughout; nothing here waits.
#include <algorithm>

#include "bindings/python/crypto/internal.h"
#include "bindings/python/glue/args.h"
#include "bindings/python/glue/error.h"
#include "bindings/python/glue/py.h"
#include "core/src/namespace/namespace_capability.h"

namespace vorel::py {
namespace {

using namespace_capability::CoreNamespaceCapability;
using Kind = CoreNamespaceCapability::Kind;

PyObject* new_capability(CoreNamespaceCapability capability) {
  PyTypeObject* type = namespace_capability_type();
  if (type == nullptr) return nullptr;
  return box(type, capability);
}

const CoreNamespaceCapability& capability_of(PyObject* self) {
  return unbox<CoreNamespaceCapability>(self);
}

// `argument` as 32 bytes from any byte sequence; `name` labels the length error.
std::optional<namespace_capability::Key> checked_32(PyObject* value, const char* argument,
                                                    const char* name) {
  auto bytes = to_bytes(value, argument);
  if (!bytes) return std::nullopt;
  if (bytes->span().size() != 32) {
    raise(PyExc_ValueError, std::string(name) + " must be 32 bytes");
    return std::nullopt;
  }
  namespace_capability::Key key;
  std::ranges::copy(bytes->span(), key.begin());
  return key;
}

template <Kind kKind>
PyObject* capability_factory(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    constexpr bool kRead = kKind == Kind::kRead;
    const char* argument = kRead ? "namespace_id" : "namespace_secret";
    PyObject* argv[1];
    if (!parse_args(kRead ? "read" : "write", {argument}, 1, args, nargs, kwnames, argv)) {
      return nullptr;
    }
    auto key = checked_32(argv[0], argument, kRead ? "namespace id" : "namespace secret");
    if (!key) return nullptr;
    return new_capability(kRead ? CoreNamespaceCapability::read(*key)
                                : CoreNamespaceCapability::write(*key));
  });
}

PyObject* capability_decode(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[1];
    if (!parse_args("decode_fory", {"data"}, 1, args, nargs, kwnames, argv)) return nullptr;
    auto data = to_bytes_object(argv[0], "data");
    if (!data) return nullptr;
    auto capability = CoreNamespaceCapability::decode_fory(*data);
    if (!capability) return err_to_value(capability.error());
    return new_capability(*capability);
  });
}

PyObject* capability_encode(PyObject* self, PyObject*) {
  return barrier([&] { return to_py_bytes(capability_of(self).encode_fory()); });
}

PyObject* capability_material(PyObject* self, PyObject*) {
  return barrier([&] { return to_py_bytes(capability_of(self).material()); });
}

PyObject* capability_namespace_id(PyObject* self, PyObject*) {
  return barrier([&] { return to_py_bytes(capability_of(self).namespace_id()); });
}

PyObject* capability_namespace_secret(PyObject* self, PyObject*) {
  return barrier([&]() -> PyObject* {
    const CoreNamespaceCapability& capability = capability_of(self);
    if (capability.kind() != Kind::kWrite) Py_RETURN_NONE;
    return to_py_bytes(capability.material());
  });
}

PyObject* capability_kind(PyObject* self, void*) {
  return barrier([&] { return new_str(capability_of(self).kind() == Kind::kWrite ? "write" : "read"); });
}

PyObject* capability_can_write(PyObject* self, void*) {
  return barrier([&] { return PyBool_FromLong(capability_of(self).kind() == Kind::kWrite); });
}

PyObject* capability_repr(PyObject* self) {
  return barrier([&] {
    return new_str(capability_of(self).kind() == Kind::kWrite
                       ? "NamespaceCapability.write(<redacted>)"
                       : "NamespaceCapability.read(<redacted>)");
  });
}

PyGetSetDef capability_getset[] = {
    {"kind", capability_kind, nullptr, "\"read\" or \"write\".", nullptr},
    {"can_write", capability_can_write, nullptr, "True for write capabilities.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr int kStatic = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

PyMethodDef capability_methods[] = {
    {"read", reinterpret_cast<PyCFunction>(capability_factory<Kind::kRead>), kStatic,
     "read(namespace_id)\n--\n\nA read capability for the namespace with this 32-byte id."},
    {"write", reinterpret_cast<PyCFunction>(capability_factory<Kind::kWrite>), kStatic,
     "write(namespace_secret)\n--\n\nA write capability holding the 32-byte namespace secret."},
    {"material", capability_material, METH_NOARGS,
     "material($self, /)\n--\n\nThe 32 stored bytes: the id for read, the secret for write."},
    {"namespace_id", capability_namespace_id, METH_NOARGS,
     "namespace_id($self, /)\n--\n\nThe 32-byte namespace id."},
    {"namespace_secret", capability_namespace_secret, METH_NOARGS,
     "namespace_secret($self, /)\n--\n\nThe namespace secret for write capabilities, else None."},
    {"encode_fory", capability_encode, METH_NOARGS,
     "encode_fory($self, /)\n--\n\nThe cross-language record bytes."},
    {"encode_canonical", capability_encode, METH_NOARGS,
     "encode_canonical($self, /)\n--\n\nThe canonical bytes (the same as encode_fory)."},
    {"decode_fory", reinterpret_cast<PyCFunction>(capability_decode), kStatic,
     "decode_fory(data)\n--\n\nDecode a capability from its cross-language record bytes."},
    {"decode_canonical", reinterpret_cast<PyCFunction>(capability_decode), kStatic,
     "decode_canonical(data)\n--\n\nDecode a capability from its canonical bytes."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot capability_slots[] = {
    {Py_tp_doc, const_cast<char*>("Read or write capability for one document namespace.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<CoreNamespaceCapability>)},
    {Py_tp_repr, reinterpret_cast<void*>(capability_repr)},
    {Py_tp_getset, capability_getset},
    {Py_tp_methods, capability_methods},
    {0, nullptr},
};

PyType_Spec capability_spec = {
    "vorel.NamespaceCapability",
    sizeof(Box<CoreNamespaceCapability>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    capability_slots,
};

TypeCell capability_cell(&capability_spec);

}  // namespace

PyTypeObject* namespace_capability_type() { return capability_cell.get(); }

}  // namespace vorel::py
