// The `HpkeEnvelope` class: an encapsulated key and a ciphertext sealed with the one HPKE suite.
// Failures raise ValueError with the core's message.
//
// GIL: held throughout; nothing here waits.
#include "bindings/python/crypto/internal.h"
#include "bindings/python/glue/args.h"
#include "bindings/python/glue/error.h"
#include "bindings/python/glue/py.h"

namespace vorel::py {
namespace {

using envelope::HpkeEnvelope;

const HpkeEnvelope& envelope_of(PyObject* self) { return unbox<HpkeEnvelope>(self); }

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
    auto envelope = HpkeEnvelope::create(encapped_key->to_vector(), ciphertext->to_vector());
    if (!envelope) return err_to_value(envelope.error());
    return new_hpke_envelope(std::move(*envelope));
  });
}

PyObject* envelope_decode(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[1];
    if (!parse_args("decode_fory", {"data"}, 1, args, nargs, kwnames, argv)) return nullptr;
    auto data = to_bytes_object(argv[0], "data");
    if (!data) return nullptr;
    auto envelope = HpkeEnvelope::decode_fory(*data);
    if (!envelope) return err_to_value(envelope.error());
    return new_hpke_envelope(std::move(*envelope));
  });
}

PyObject* envelope_encode(PyObject* self, PyObject*) {
  return barrier([&] { return to_py_bytes(envelope_of(self).encode_fory()); });
}

PyObject* envelope_alg(PyObject*, void*) {
  return barrier([&] { return new_str(envelope::kSuiteName); });
}
PyObject* envelope_encapped_key(PyObject* self, void*) {
  return barrier([&] { return to_py_bytes(envelope_of(self).encapped_key()); });
}
PyObject* envelope_ciphertext(PyObject* self, void*) {
  return barrier([&] { return to_py_bytes(envelope_of(self).ciphertext()); });
}

PyObject* envelope_repr(PyObject* self) {
  return barrier([&] {
    const HpkeEnvelope& e = envelope_of(self);
    return new_str("HpkeEnvelope(alg=\"" + std::string(envelope::kSuiteName) +
                   "\", encapped_key_len=" + std::to_string(e.encapped_key().size()) +
                   ", ciphertext_len=" + std::to_string(e.ciphertext().size()) + ")");
  });
}

PyGetSetDef envelope_getset[] = {
    {"alg", envelope_alg, nullptr, "The HPKE suite name.", nullptr},
    {"encapped_key", envelope_encapped_key, nullptr, "The 32-byte encapsulated key.", nullptr},
    {"ciphertext", envelope_ciphertext, nullptr,
     "The AEAD output: encrypted plaintext followed by the 16-byte tag.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr int kStatic = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

PyMethodDef envelope_methods[] = {
    {"encode_fory", envelope_encode, METH_NOARGS,
     "encode_fory($self, /)\n--\n\nThe cross-language record bytes."},
    {"encode_canonical", envelope_encode, METH_NOARGS,
     "encode_canonical($self, /)\n--\n\nThe canonical bytes (the same as encode_fory)."},
    {"decode_fory", reinterpret_cast<PyCFunction>(envelope_decode), kStatic,
     "decode_fory(data)\n--\n\nDecode an envelope from its cross-language record bytes."},
    {"decode_canonical", reinterpret_cast<PyCFunction>(envelope_decode), kStatic,
     "decode_canonical(data)\n--\n\nDecode an envelope from its canonical bytes."},
    {nullptr, nullptr, 0, nullptr},
};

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

PyType_Spec envelope_spec = {
    "vorel.HpkeEnvelope",
    sizeof(Box<HpkeEnvelope>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    envelope_slots,
};

TypeCell envelope_cell(&envelope_spec);

}  // namespace

PyTypeObject* hpke_envelope_type() { return envelope_cell.get(); }

PyObject* new_hpke_envelope(HpkeEnvelope envelope) {
  PyTypeObject* type = hpke_envelope_type();
  if (type == nullptr) return nullptr;
  return box(type, std::move(envelope));
}

}  // namespace vorel::py
