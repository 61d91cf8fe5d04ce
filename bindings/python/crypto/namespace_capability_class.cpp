// The `NamespaceCapability` class: a read or write capability for one document namespace. No
// public constructor: instances come from `read`, `write` and the decoders. The representation
// never shows key material. Failures raise ValueError.
//
// GIL: held throughout; nothing here waits.
#include <algorithm>

#include "bindings/python/crypto/internal.h"
#include "bindings/python/glue/args.h"
#include "bindings/python/glue/error.h"
#include "bindings/python/glue/method.h"
#include "bindings/python/glue/py.h"
#include "core/src/namespace/namespace_capability.h"

namespace vorel::py {
namespace {

using namespace_capability::CoreNamespaceCapability;
using Kind = CoreNamespaceCapability::Kind;

// The shared last step of read, write and the decoders. If the type cannot be created, its error
// is already set and nullptr is passed on.
PyObject* new_capability(CoreNamespaceCapability capability) {
  PyTypeObject* type = namespace_capability_type();
  if (type == nullptr) return nullptr;
  return box(type, capability);
}

// Gives a reference into the object, valid while self is alive. No type check is made here.
const CoreNamespaceCapability& capability_of(PyObject* self) {
  return unbox<CoreNamespaceCapability>(self);
}

// `argument` as 32 bytes from any byte sequence; `name` labels the length error.
std::optional<namespace_capability::Key> checked_32(PyObject* value, const char* argument,
                                                    const char* name) {
  // Two labels are in play: argument names the Python parameter for conversion errors, while name
  // says what the bytes mean in the length error.
  auto bytes = to_bytes(value, argument);
  if (!bytes) return std::nullopt;
  if (bytes->span().size() != 32) {
    raise(PyExc_ValueError, std::string(name) + " must be 32 bytes");
    return std::nullopt;
  }
  // The key has a fixed size and the copy follows the source's length, so it may run only after
  // the length check.
  namespace_capability::Key key;
  std::ranges::copy(bytes->span(), key.begin());
  return key;
}

// The 32-byte key of `read` (a namespace id) or `write` (a namespace secret), from any byte
// sequence; the length error names which.
template <Kind kKind>
struct KeyArg {
  // Both kinds store the same 32 bytes. Kind is a template parameter so that an id and a secret
  // are different types, and the conversion can pick its message at compile time.
  namespace_capability::Key key;
};
// With 31 bytes, KeyArg<Kind::kWrite> raises "namespace secret must be 32 bytes" and the read form
// raises "namespace id must be 32 bytes". out is changed only on success.
template <Kind kKind>
bool from_py(PyObject* value, const char* name, KeyArg<kKind>& out) {
  auto key = checked_32(value, name, kKind == Kind::kRead ? "namespace id" : "namespace secret");
  if (!key) return false;
  out.key = *key;
  return true;
}

// Cannot fail on the key: the conversion has already fixed its length, so only creating the object
// can go wrong.
PyObject* read_capability(KeyArg<Kind::kRead> namespace_id) {
  return new_capability(CoreNamespaceCapability::read(namespace_id.key));
}

// Expects the secret, not the id. Both are 32 bytes, so passing one for the other is not caught by
// the length check.
PyObject* write_capability(KeyArg<Kind::kWrite> namespace_secret) {
  return new_capability(CoreNamespaceCapability::write(namespace_secret.key));
}

// The bytes decide whether the result is a read or a write capability, so callers that need to
// write should test can_write afterwards.
PyObject* capability_decode(BytesObject data) {
  auto capability = CoreNamespaceCapability::decode_fory(data);
  if (!capability) return err_to_value(capability.error());
  return new_capability(*capability);
}

// Backs encode_fory and encode_canonical alike, so the two outputs cannot drift apart.
PyObject* capability_encode(const CoreNamespaceCapability& capability) {
  return to_py_bytes(capability.encode_fory());
}

// What the bytes mean depends on the kind: for a write capability they are the secret itself and
// need handling as such.
PyObject* capability_material(const CoreNamespaceCapability& capability) {
  return to_py_bytes(capability.material());
}

// Gives the public id for both kinds. Use this and not material when an id is wanted, since a
// write capability's material is its secret.
PyObject* capability_namespace_id(const CoreNamespaceCapability& capability) {
  return to_py_bytes(capability.namespace_id());
}

// The kind is tested first because material() of a read capability is the id, which would
// otherwise be returned as if it were a secret. A read capability gives None, not an error.
PyObject* capability_namespace_secret(const CoreNamespaceCapability& capability) {
  if (capability.kind() != Kind::kWrite) Py_RETURN_NONE;
  return to_py_bytes(capability.material());
}

// Tests for write alone, as can_write does, so the two attributes agree for each instance.
const char* capability_kind(const CoreNamespaceCapability& capability) {
  return capability.kind() == Kind::kWrite ? "write" : "read";
}

bool capability_can_write(const CoreNamespaceCapability& capability) {
  return capability.kind() == Kind::kWrite;
}

// Prints fixed text chosen by kind, so a capability that ends up in a log or traceback reveals
// neither its id nor its secret.
PyObject* capability_repr(PyObject* self) {
  return barrier([&] {
    return new_str(capability_of(self).kind() == Kind::kWrite
                       ? "NamespaceCapability.write(<redacted>)"
                       : "NamespaceCapability.read(<redacted>)");
  });
}

PyGetSetDef capability_getset[] = {
    attribute<capability_kind>("kind", "\"read\" or \"write\"."),
    attribute<capability_can_write>("can_write", "True for write capabilities."),
    kEndOfGetters,
};

// The factories and decoders are static because no instance exists before them; the others read an
// existing capability.
PyMethodDef capability_methods[] = {
    static_method<"read(namespace_id)", read_capability>(
        "A read capability for the namespace with this 32-byte id."),
    static_method<"write(namespace_secret)", write_capability>(
        "A write capability holding the 32-byte namespace secret."),
    method<"material(/)", capability_material>(
        "The 32 stored bytes: the id for read, the secret for write."),
    method<"namespace_id(/)", capability_namespace_id>("The 32-byte namespace id."),
    method<"namespace_secret(/)", capability_namespace_secret>(
        "The namespace secret for write capabilities, else None."),
    method<"encode_fory(/)", capability_encode>("The cross-language record bytes."),
    method<"encode_canonical(/)", capability_encode>(
        "The canonical bytes (the same as encode_fory)."),
    static_method<"decode_fory(data)", capability_decode>(
        "Decode a capability from its cross-language record bytes."),
    static_method<"decode_canonical(data)", capability_decode>(
        "Decode a capability from its canonical bytes."),
    kEndOfMethods,
};

// There is no Py_tp_new slot here, in line with the flag in the spec below.
PyType_Slot capability_slots[] = {
    {Py_tp_doc, const_cast<char*>("Read or write capability for one document namespace.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<CoreNamespaceCapability>)},
    {Py_tp_repr, reinterpret_cast<void*>(capability_repr)},
    {Py_tp_getset, capability_getset},
    {Py_tp_methods, capability_methods},
    {0, nullptr},
};

// Py_TPFLAGS_DISALLOW_INSTANTIATION makes calling the class raise TypeError. Without it the type
// would inherit object's constructor and produce a Box whose C++ value was never constructed.
PyType_Spec capability_spec = {
    "vorel.NamespaceCapability",
    sizeof(Box<CoreNamespaceCapability>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    capability_slots,
};

TypeCell capability_cell(&capability_spec);

}  // namespace

// Sits outside the unnamed namespace because register_crypto needs it too. The reference is
// borrowed, so callers must not release it.
PyTypeObject* namespace_capability_type() { return capability_cell.get(); }

}  // namespace vorel::py
