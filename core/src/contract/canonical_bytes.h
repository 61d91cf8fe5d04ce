// The canonical writers of the contract records, and the checked writer of service contracts
// that enforces the serialization-mode and producer-language rules.
//
// Writers take the records by reference and never change them: sorting and field renumbering
// happen on copies. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "core/src/canonical/writer.h"
#include "core/src/contract/model.h"
#include "platform/base/error.h"

namespace vorel::contract {

std::vector<uint8_t> canonical_xlang_bytes_type_def(const TypeDef& type_def);
void write_method_def(canonical::Buffer& out, const MethodDef& method_def);
void write_capability_requirement(canonical::Buffer& out, const CapabilityRequirement& requirement);
// No validation; public paths use the checked form.
std::vector<uint8_t> canonical_xlang_bytes_service_contract(const ServiceContract& contract);

// Errors (kInvalidArgument): the three producer-language messages.
[[nodiscard]] Result<std::vector<uint8_t>> canonical_xlang_bytes_service_contract_checked(
    const ServiceContract& contract);

}  // namespace vorel::contract
