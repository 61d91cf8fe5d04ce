// Contract identity, type hashes and the JSON bridges: JSON text to canonical bytes and back,
// and JSON text to the contract identity (the lower-case hex BLAKE3 of the checked canonical
// bytes). Accepted type names are "ServiceContract", "TypeDef" and "MethodDef".
//
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace vorel::contract {

std::array<uint8_t, 32> compute_type_hash(std::span<const uint8_t> data);

// Errors: JSON reading errors; the producer-language rules.
[[nodiscard]] Result<std::string> compute_contract_id_from_json(std::string_view json_text);

// Errors: "unknown type: {type_name}" before anything else; JSON reading errors; for
// "ServiceContract", the producer-language rules.
[[nodiscard]] Result<std::vector<uint8_t>> canonical_bytes_from_json(std::string_view type_name,
                                                                     std::string_view json_text);

// Errors: "unknown type: {type_name}" before anything else; the decoders' errors.
[[nodiscard]] Result<std::string> canonical_bytes_to_json(std::string_view type_name,
                                                          std::span<const uint8_t> data);

}  // namespace vorel::contract
