// The `contract` submodule: contract identity and the canonical-bytes bridges, the frame codec,
// credential signing bytes and canonical JSON. Every failure raises ValueError with the core's
// message and no prefix.
//
// GIL: held throughout; nothing here waits.
#include "bindings/python/glue/args.h"
#include "bindings/python/glue/error.h"
#include "bindings/python/glue/py.h"
#include "bindings/python/registration.h"
#include "core/src/contract/bridges.h"
#include "core/src/framing/frame.h"
#include "core/src/signing/canonical_json.h"
#include "core/src/signing/credential.h"

namespace vorel::py {
namespace {

PyObject* compute_contract_id_from_json(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[1];
    if (!parse_args("compute_contract_id_from_json", {"json_str"}, 1, args, nargs, kwnames, argv)) {
      return nullptr;
    }
    auto json_str = to_string(argv[0], "json_str");
    if (!json_str) return nullptr;
    auto id = contract::compute_contract_id_from_json(*json_str);
    if (!id) return err_to_value(id.error());
    return new_str(*id);
  });
}

PyObject* canonical_bytes_from_json(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[2];
    if (!parse_args("canonical_bytes_from_json", {"type_name", "json_str"}, 2, args, nargs,
                    kwnames, argv)) {
      return nullptr;
    }
    auto type_name = to_string(argv[0], "type_name");
    if (!type_name) return nullptr;
    auto json_str = to_string(argv[1], "json_str");
    if (!json_str) return nullptr;
    auto bytes = contract::canonical_bytes_from_json(*type_name, *json_str);
    if (!bytes) return err_to_value(bytes.error());
    return to_py_bytes(*bytes);
  });
}

PyObject* canonical_bytes_to_json(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[2];
    if (!parse_args("canonical_bytes_to_json", {"type_name", "data"}, 2, args, nargs, kwnames,
                    argv)) {
      return nullptr;
    }
    auto type_name = to_string(argv[0], "type_name");
    if (!type_name) return nullptr;
    auto data = to_bytes_object(argv[1], "data");
    if (!data) return nullptr;
    auto text = contract::canonical_bytes_to_json(*type_name, *data);
    if (!text) return err_to_value(text.error());
    return new_str(*text);
  });
}

PyObject* compute_type_hash(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[1];
    if (!parse_args("compute_type_hash", {"data"}, 1, args, nargs, kwnames, argv)) return nullptr;
    auto data = to_bytes_object(argv[0], "data");
    if (!data) return nullptr;
    return to_py_bytes(contract::compute_type_hash(*data));
  });
}

PyObject* canonical_signing_bytes_from_json(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[1];
    if (!parse_args("canonical_signing_bytes_from_json", {"json_str"}, 1, args, nargs, kwnames,
                    argv)) {
      return nullptr;
    }
    auto json_str = to_string(argv[0], "json_str");
    if (!json_str) return nullptr;
    auto bytes = signing::canonical_signing_bytes_from_json(*json_str);
    if (!bytes) return err_to_value(bytes.error());
    return to_py_bytes(*bytes);
  });
}

PyObject* canonical_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    PyObject* argv[1];
    if (!parse_args("canonical_json", {"json_str"}, 1, args, nargs, kwnames, argv)) return nullptr;
    auto json_str = to_string(argv[0], "json_str");
    if (!json_str) return nullptr;
    auto map = signing::string_map_from_json(*json_str);
    if (!map) return err_to_value(map.error());
    return to_py_bytes(signing::canonical_json(*map));
  });
}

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
    {"compute_contract_id_from_json", reinterpret_cast<PyCFunction>(compute_contract_id_from_json),
     METH_FASTCALL | METH_KEYWORDS,
     "compute_contract_id_from_json(json_str)\n--\n\n"
     "Compute contract_id from a ServiceContract JSON string.\n\n"
     "Returns 64-char hex string."},
    {"canonical_bytes_from_json", reinterpret_cast<PyCFunction>(canonical_bytes_from_json),
     METH_FASTCALL | METH_KEYWORDS,
     "canonical_bytes_from_json(type_name, json_str)\n--\n\n"
     "Compute canonical bytes from a JSON-serialized type.\n\n"
     "type_name: \"ServiceContract\", \"TypeDef\" or \"MethodDef\"."},
    {"canonical_bytes_to_json", reinterpret_cast<PyCFunction>(canonical_bytes_to_json),
     METH_FASTCALL | METH_KEYWORDS,
     "canonical_bytes_to_json(type_name, data)\n--\n\n"
     "Decode canonical XLANG bytes of a ServiceContract, TypeDef or MethodDef back to a JSON "
     "string.\n\n"
     "Dynamic clients that fetched type files from a publisher use it to walk the canonical "
     "type graph."},
    {"compute_type_hash", reinterpret_cast<PyCFunction>(compute_type_hash),
     METH_FASTCALL | METH_KEYWORDS,
     "compute_type_hash(data)\n--\n\n"
     "BLAKE3 hash of input bytes -> 32-byte digest."},
    {"encode_frame", reinterpret_cast<PyCFunction>(encode_frame), METH_FASTCALL | METH_KEYWORDS,
     "encode_frame(payload, flags)\n--\n\n"
     "Encode a frame: returns [4-byte LE length][flags][payload]."},
    {"decode_frame", reinterpret_cast<PyCFunction>(decode_frame), METH_FASTCALL | METH_KEYWORDS,
     "decode_frame(data)\n--\n\n"
     "Decode a frame from bytes. Returns (payload_bytes, flags, bytes_consumed)."},
    {"canonical_signing_bytes_from_json",
     reinterpret_cast<PyCFunction>(canonical_signing_bytes_from_json),
     METH_FASTCALL | METH_KEYWORDS,
     "canonical_signing_bytes_from_json(json_str)\n--\n\n"
     "Compute canonical signing bytes from credential JSON."},
    {"canonical_json", reinterpret_cast<PyCFunction>(canonical_json), METH_FASTCALL | METH_KEYWORDS,
     "canonical_json(json_str)\n--\n\n"
     "Canonical JSON: sorts keys, compact separators.\n\n"
     "Input: JSON object string. Output: canonical JSON bytes."},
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
