/*
 * Joins the JSON side and the binary side of the contract records. Each conversion picks the
 * record type by its exact name, reads the input into that record and passes it to the writer of
 * the other form. The contract identity takes the same path as the "ServiceContract" bytes and
 * then hashes them, so a contract that has no checked bytes has no identity either.
 */
#include "core/src/contract/bridges.h"

#include "core/src/contract/canonical_bytes.h"
#include "core/src/contract/decoders.h"
#include "core/src/contract/json_reader.h"
#include "core/src/contract/json_writer.h"
#include "platform/base/try.h"
#include "platform/crypto/blake3_hash.h"
#include "platform/crypto/hex.h"

namespace vorel::contract {
namespace {

Error unknown_type(std::string_view type_name) {
  return Error::invalid_argument("unknown type: " + std::string(type_name));
}

}  // namespace

std::array<uint8_t, 32> compute_type_hash(std::span<const uint8_t> data) {
  return crypto::blake3(data);
}

Result<std::string> compute_contract_id_from_json(std::string_view json_text) {
  VOREL_TRY(ServiceContract contract, service_contract_from_json(json_text));
  // The checked writer is used here too, so the identity is the hash of exactly what
  // canonical_bytes_from_json returns for the same text.
  VOREL_TRY(auto bytes, canonical_xlang_bytes_service_contract_checked(contract));
  return crypto::blake3_hex(bytes);
}

Result<std::vector<uint8_t>> canonical_bytes_from_json(std::string_view type_name,
                                                       std::string_view json_text) {
  if (type_name == "ServiceContract") {
    VOREL_TRY(ServiceContract contract, service_contract_from_json(json_text));
    return canonical_xlang_bytes_service_contract_checked(contract);
  }
  if (type_name == "TypeDef") {
    VOREL_TRY(TypeDef type_def, type_def_from_json(json_text));
    return canonical_xlang_bytes_type_def(type_def);
  }
  if (type_name == "MethodDef") {
    VOREL_TRY(MethodDef method_def, method_def_from_json(json_text));
    // write_method_def appends to a buffer, as it also serves methods nested in a contract, so a
    // fresh one is supplied here.
    canonical::Buffer out;
    write_method_def(out, method_def);
    return out;
  }
  return fail(unknown_type(type_name));
}

Result<std::string> canonical_bytes_to_json(std::string_view type_name,
                                            std::span<const uint8_t> data) {
  if (type_name == "ServiceContract") {
    // Decoding does not apply the producer-language rules, so the JSON returned may describe a
    // contract that canonical_bytes_from_json refuses.
    VOREL_TRY(ServiceContract contract, decode_service_contract_bytes(data));
    return to_json(contract);
  }
  if (type_name == "TypeDef") {
    VOREL_TRY(TypeDef type_def, decode_type_def_bytes(data));
    return to_json(type_def);
  }
  if (type_name == "MethodDef") {
    VOREL_TRY(MethodDef method_def, decode_method_def_bytes(data));
    return to_json(method_def);
  }
  return fail(unknown_type(type_name));
}

}  // namespace vorel::contract
