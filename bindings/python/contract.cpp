// The `contract` submodule: frame codec functions (and, with the contract formats, the
// canonical-bytes and identity functions). Codec failures raise ValueError with the codec's
// message.
#include "bindings/python/args.h"
#include "bindings/python/error.h"
#include "bindings/python/py.h"
#include "bindings/python/registration.h"
#include "core/src/framing/frame.h"

namespace vorel::py {
namespace {

PyObject* encode_frame(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[2];
    if (!parse_args("encode_frame", {"payload", "flags"}, 2, args, nargs, kwnames, argv)) {
      return nullptr;
    }
    auto payload = to_bytes(argv[0], "payload");
    if (!payload) return nullptr;
    auto flags = to_uint<uint8_t>(argv[1], "flags");
    if (!flags) return nullptr;

    auto size = framing::encoded_frame_size(payload->span().size(), *flags);
    if (!size) return raise(PyExc_ValueError, size.error().display());
    // The frame is written straight into the bytes object: one buffer of the final size.
    Ref frame = Ref::steal(PyBytes_FromStringAndSize(nullptr, Py_ssize_t(*size)));
    if (!frame) return nullptr;
    auto* out = reinterpret_cast<uint8_t*>(PyBytes_AsString(frame.get()));
    framing::write_frame({out, *size}, payload->span(), *flags);
    return frame.release();
  });
}

PyObject* decode_frame(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[1];
    if (!parse_args("decode_frame", {"data"}, 1, args, nargs, kwnames, argv)) return nullptr;
    auto data = to_bytes(argv[0], "data");
    if (!data) return nullptr;
    auto frame = framing::parse_frame(data->span());
    if (!frame) return raise(PyExc_ValueError, frame.error().display());
    Ref payload = Ref::steal(PyBytes_FromStringAndSize(
        reinterpret_cast<const char*>(frame->payload.data()), Py_ssize_t(frame->payload.size())));
    if (!payload) return nullptr;
    return Py_BuildValue("(Oin)", payload.get(), int(frame->flags), Py_ssize_t(frame->consumed));
  });
}

// The submodule's functions, in registration order.
PyMethodDef contract_functions[] = {
    {"encode_frame", reinterpret_cast<PyCFunction>(encode_frame), METH_FASTCALL | METH_KEYWORDS,
     "encode_frame(payload, flags)\n--\n\n"
     "Encode a frame: returns [4-byte LE length][flags][payload]."},
    {"decode_frame", reinterpret_cast<PyCFunction>(decode_frame), METH_FASTCALL | METH_KEYWORDS,
     "decode_frame(data)\n--\n\n"
     "Decode a frame from bytes. Returns (payload_bytes, flags, bytes_consumed)."},
};

}  // namespace

int register_contract(PyObject* module) {
  Ref contract = Ref::steal(PyModule_New("contract"));
  if (!contract) return -1;
  Ref module_name = Ref::steal(PyUnicode_FromString("contract"));
  if (!module_name) return -1;
  for (PyMethodDef& def : contract_functions) {
    // The parent module is each function's `self`, so functions can reach module state.
    Ref function = Ref::steal(PyCFunction_NewEx(&def, module, module_name.get()));
    if (!function || PyModule_AddObjectRef(contract.get(), def.ml_name, function.get()) < 0) {
      return -1;
    }
  }
  return add_object(module, "contract", contract.get());
}

}  // namespace vorel::py
