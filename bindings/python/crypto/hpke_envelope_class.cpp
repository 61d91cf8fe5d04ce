// The `HpkeEnvelope` class: an encapsulated key and a ciphertext sealed with the one HPKE suite.
// Failures raise ValueError with the core's message.
//
// GIL: held throughout; nothing here waits.
#include "bindings/python/crypto/internal.h"
#include "bindings/python/glue/args.h"
#include "bindings/python/glue/error.h"
#include "bindings/python/glue/method.h"
#include "bindings/python/glue/py.h"

namespace vorel::py {
namespace {

using envelope::HpkeEnvelope;

// The reference points into the Python object, so it is valid only while self is alive. The caller
// must know that self is an HpkeEnvelope, as the type's own slots do.
const HpkeEnvelope& envelope_of(PyObject* self) { return unbox<HpkeEnvelope>(self); }

// A type slot with the raw C signature, so it parses its arguments by hand. The type argument is
// ignored: the class cannot be subclassed, so the result is always exactly an HpkeEnvelope.
PyObject* envelope_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[2];
    if (!parse_new_args("HpkeEnvelope", {"encapped_key", "ciphertext"}, 2, args, kwargs, argv)) {
      return nullptr;
    }
    auto encapped_key = to_bytes(argv[0], "encapped_key");
    if (!encapped_key) return nullptr;
    auto ciphertext = to_bytes(argv[1], "ciphertext");
    if (!ciphertext) return nullptr;
    // to_vector gives the envelope its own copies, independent of the Python arguments. create may
    // refuse the values, and nothing is boxed in that case.
    auto envelope = HpkeEnvelope::create(encapped_key->to_vector(), ciphertext->to_vector());
    if (!envelope) return err_to_value(envelope.error());
    return new_hpke_envelope(std::move(*envelope));
  });
}

// Serves both decode_fory and decode_canonical, since the two encodings are the same bytes.
PyObject* envelope_decode(BytesObject data) {
  auto envelope = HpkeEnvelope::decode_fory(data);
  if (!envelope) return err_to_value(envelope.error());
  return new_hpke_envelope(std::move(*envelope));
}

// Registered under two names, so a change here alters encode_fory and encode_canonical together.
std::vector<uint8_t> envelope_encode(const HpkeEnvelope& envelope) {
  return envelope.encode_fory();
}

// The instance is ignored: the suite name is one constant, not something stored per envelope.
std::string_view envelope_alg(const HpkeEnvelope&) { return envelope::kSuiteName; }

// Shows lengths, not contents. A 5-byte plaintext sealed with a 16-byte tag reads
// ciphertext_len=21. Building the string can throw, and a C++ exception must not leave a C slot,
// hence the barrier.
PyObject* envelope_repr(PyObject* self) {
  return barrier([&] {
    const HpkeEnvelope& e = envelope_of(self);
    return new_str("HpkeEnvelope(alg=\"" + std::string(envelope::kSuiteName) +
                   "\", encapped_key_len=" + std::to_string(e.encapped_key().size()) +
                   ", ciphertext_len=" + std::to_string(e.ciphertext().size()) + ")");
  });
}

// The type keeps pointers into this table and the method table, so both need static lifetime and
// their end markers.
PyGetSetDef envelope_getset[] = {
    attribute<envelope_alg>("alg", "The HPKE suite name."),
    attribute<&HpkeEnvelope::encapped_key>("encapped_key", "The 32-byte encapsulated key."),
    attribute<&HpkeEnvelope::ciphertext>(
        "ciphertext", "The AEAD output: encrypted plaintext followed by the 16-byte tag."),
    kEndOfGetters,
};

PyMethodDef envelope_methods[] = {
    method<"encode_fory(/)", envelope_encode>("The cross-language record bytes."),
    method<"encode_canonical(/)", envelope_encode>(
        "The canonical bytes (the same as encode_fory)."),
    static_method<"decode_fory(data)", envelope_decode>(
        "Decode an envelope from its cross-language record bytes."),
    static_method<"decode_canonical(data)", envelope_decode>(
        "Decode an envelope from its canonical bytes."),
    kEndOfMethods,
};

// box_dealloc must name the same C++ type that new_hpke_envelope boxes, because it destroys the
// value held in the object.
PyType_Slot envelope_slots[] = {
    {Py_tp_doc, const_cast<char*>("HpkeEnvelope(encapped_key, ciphertext)\n--\n\n"
                                  "A message sealed to one X25519 public key with HPKE.")},
    {Py_tp_new, reinterpret_cast<void*>(envelope_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<HpkeEnvelope>)},
    {Py_tp_repr, reinterpret_cast<void*>(envelope_repr)},
    {Py_tp_getset, envelope_getset},
    {Py_tp_methods, envelope_methods},
    {0, nullptr},
};

// The basic size covers the whole Box, object header and C++ value together. Py_TPFLAGS_BASETYPE
// is absent, which is what rules out subclasses.
PyType_Spec envelope_spec = {
    "vorel.HpkeEnvelope",
    sizeof(Box<HpkeEnvelope>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    envelope_slots,
};

// Holds the spec's address and builds the type on first use, so the spec must outlive it.
TypeCell envelope_cell(&envelope_spec);

}  // namespace

PyTypeObject* hpke_envelope_type() { return envelope_cell.get(); }

// Stores a pointer into the Python object without taking a reference, so out is usable only while
// the argument is alive. On false an error is set, either by the failed type creation or by the
// type check.
bool from_py(PyObject* value, const char* name, Instance<HpkeEnvelope>& out) {
  PyTypeObject* type = hpke_envelope_type();
  if (type == nullptr) return false;
  if (!PyObject_TypeCheck(value, type)) {
    raise_wrong_type(value, name, "HpkeEnvelope");
    return false;
  }
  out.value = &unbox<HpkeEnvelope>(value);
  return true;
}

// Takes the envelope by value and moves it into the box, so callers that pass std::move avoid
// copying the buffers.
PyObject* new_hpke_envelope(HpkeEnvelope envelope) {
  PyTypeObject* type = hpke_envelope_type();
  if (type == nullptr) return nullptr;
  return box(type, std::move(envelope));
}

}  // namespace vorel::py
