// The `contract` submodule: contract identity and the canonical-bytes bridges, the frame codec,
// credential signing bytes and canonical JSON. Every failure raises ValueError with the core's
// message and no prefix.
//
// GIL: held throughout; nothing here waits.
#include "bindings/python/glue/args.h"
#include "bindings/python/glue/error.h"
#include "bindings/python/glue/method.h"
#include "bindings/python/glue/py.h"
#include "bindings/python/registration.h"
#include "core/src/contract/bridges.h"
#include "core/src/framing/frame.h"
#include "core/src/signing/canonical_json.h"
#include "core/src/signing/credential.h"

namespace vorel::py {
namespace {

// The core parses the text and returns either the id or an error. An error becomes a ValueError
// and nullptr goes back to the interpreter. The other fallible functions below keep this order,
// testing the result before reading its value.
PyObject* compute_contract_id_from_json(std::string json_str) {
  auto id = contract::compute_contract_id_from_json(json_str);
  if (!id) return err_to_value(id.error());
  return new_str(*id);
}

// Neither argument is checked here: an error the core reports for the type name or the JSON takes
// the one error branch.
PyObject* canonical_bytes_from_json(std::string type_name, std::string json_str) {
  auto bytes = contract::canonical_bytes_from_json(type_name, json_str);
  if (!bytes) return err_to_value(bytes.error());
  return to_py_bytes(*bytes);
}

// The reverse of canonical_bytes_from_json. The caller has to name the type the bytes hold, and
// the result is a str because it is JSON text.
PyObject* canonical_bytes_to_json(std::string type_name, BytesObject data) {
  auto text = contract::canonical_bytes_to_json(type_name, data);
  if (!text) return err_to_value(text.error());
  return new_str(*text);
}

// There is no error branch because the core returns a plain digest: input of any length, empty
// included, has a hash.
PyObject* compute_type_hash(BytesObject data) {
  return to_py_bytes(contract::compute_type_hash(data));
}

// One core call both parses the credential and builds the bytes, so a single check covers both
// steps.
PyObject* canonical_signing_bytes_from_json(std::string json_str) {
  auto bytes = signing::canonical_signing_bytes_from_json(json_str);
  if (!bytes) return err_to_value(bytes.error());
  return to_py_bytes(*bytes);
}

// Works in two steps: parsing into a map can fail, writing the map out cannot. For example {"b":
// "2", "a": "1"} comes back as {"a":"1","b":"2"}, in bytes.
PyObject* canonical_json(std::string json_str) {
  auto map = signing::string_map_from_json(json_str);
  if (!map) return err_to_value(map.error());
  return to_py_bytes(signing::canonical_json(*map));
}

// The size is computed before anything is allocated, because a bytes object has a fixed length.
// With the layout of 4 length bytes, 1 flags byte and the payload, a 3-byte payload needs 4 + 1 +
// 3 = 8 bytes.
PyObject* encode_frame(ByteArg payload, uint8_t flags) {
  auto size = framing::encoded_frame_size(payload.span().size(), flags);
  if (!size) return raise(PyExc_ValueError, size.error().display());
  // The frame is written straight into the bytes object: one buffer of the final size.
  Ref frame = Ref::steal(PyBytes_FromStringAndSize(nullptr, Py_ssize_t(*size)));
  // A failed allocation has already set MemoryError, so nullptr is enough.
  if (!frame) return nullptr;
  // Writing into a bytes object is allowed only while it is new and this function holds the sole
  // reference. Its contents are uninitialised until write_frame has filled them.
  auto* out = reinterpret_cast<uint8_t*>(PyBytes_AsString(frame.get()));
  framing::write_frame({out, *size}, payload.span(), flags);
  // Hands the reference to the caller; without release the Ref would free the frame on return.
  return frame.release();
}

// Reads one frame from the start of data. The third tuple item tells the caller how many bytes it
// took, which is where any following data begins.
PyObject* decode_frame(ByteArg data) {
  auto frame = framing::parse_frame(data.span());
  if (!frame) return raise(PyExc_ValueError, frame.error().display());
  // Copies the payload, so the result stays valid after data is gone. A payload of length zero
  // gives an empty bytes object.
  Ref payload = Ref::steal(PyBytes_FromStringAndSize(
      reinterpret_cast<const char*>(frame->payload.data()), Py_ssize_t(frame->payload.size())));
  if (!payload) return nullptr;
  // The casts matter: these are variadic arguments, so each must have exactly the type its format
  // letter reads, int for i and Py_ssize_t for n. O takes its own reference, and the Ref drops the
  // local one.
  return Py_BuildValue("(Oin)", payload.get(), int(frame->flags), Py_ssize_t(frame->consumed));
}

// The submodule's functions, in registration order.
PyMethodDef contract_functions[] = {
    function<"compute_contract_id_from_json(json_str)", compute_contract_id_from_json>(
        "Compute contract_id from a ServiceContract JSON string.\n\n"
        "Returns 64-char hex string."),
    function<"canonical_bytes_from_json(type_name, json_str)", canonical_bytes_from_json>(
        "Compute canonical bytes from a JSON-serialized type.\n\n"
        "type_name: \"ServiceContract\", \"TypeDef\" or \"MethodDef\"."),
    function<"canonical_bytes_to_json(type_name, data)", canonical_bytes_to_json>(
        "Decode canonical XLANG bytes of a ServiceContract, TypeDef or MethodDef back to a JSON "
        "string.\n\n"
        "Dynamic clients that fetched type files from a publisher use it to walk the canonical "
        "type graph."),
    function<"compute_type_hash(data)", compute_type_hash>(
        "BLAKE3 hash of input bytes -> 32-byte digest."),
    function<"encode_frame(payload, flags)", encode_frame>(
        "Encode a frame: returns [4-byte LE length][flags][payload]."),
    function<"decode_frame(data)", decode_frame>(
        "Decode a frame from bytes. Returns (payload_bytes, flags, bytes_consumed)."),
    function<"canonical_signing_bytes_from_json(json_str)", canonical_signing_bytes_from_json>(
        "Compute canonical signing bytes from credential JSON."),
    function<"canonical_json(json_str)", canonical_json>(
        "Canonical JSON: sorts keys, compact separators.\n\n"
        "Input: JSON object string. Output: canonical JSON bytes."),
};

}  // namespace

// Returns -1 with a Python error set on failure. The Refs then release the half-built submodule,
// which is attached to the parent only in the last step.
int register_contract(PyObject* module) {
  Ref contract = Ref::steal(PyModule_New("contract"));
  if (!contract) return -1;
  Ref module_name = Ref::steal(PyUnicode_FromString("contract"));
  if (!module_name) return -1;
  // The loop runs over the array's own bounds, so the table has no end marker; adding one would
  // pass an entry without a name to PyCFunction_NewEx. Function objects keep a pointer to their
  // entry, so the table must have static lifetime.
  for (PyMethodDef& def : contract_functions) {
    // The parent module is each function's `self`, so functions can reach module state.
    Ref function = Ref::steal(PyCFunction_NewEx(&def, module, module_name.get()));
    // PyModule_AddObjectRef takes its own reference, so the Ref can drop its one at the end of
    // each pass.
    if (!function || PyModule_AddObjectRef(contract.get(), def.ml_name, function.get()) < 0) {
      return -1;
    }
  }
  return add_object(module, "contract", contract.get());
}

}  // namespace vorel::py
