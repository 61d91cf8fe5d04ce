// Decoders of canonical contract bytes back into records. They read exactly what the writers
// write and return what the bytes say: list order, field ids, hex well-formedness and the
// producer-language rules are not checked. Bytes fields become lower-case hex text.
//
// Errors (kProtocol), all starting "canonical: ": the item errors of the canonical readers, an
// enum discriminant out of range ("canonical: unknown MethodPattern discriminant 7"), or input
// left over ("canonical: 1 trailing bytes after decode (pos=N, len=N+1)").
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>

#include "core/src/canonical/reader.h"
#include "core/src/contract/model.h"

namespace vorel::contract {

[[nodiscard]] Result<MethodDef> read_method_def(canonical::Input data, uint64_t& pos);
[[nodiscard]] Result<CapabilityRequirement> read_capability_requirement(canonical::Input data,
                                                                        uint64_t& pos);

// Each requires the whole input to be consumed.
[[nodiscard]] Result<TypeDef> decode_type_def_bytes(canonical::Input data);
[[nodiscard]] Result<MethodDef> decode_method_def_bytes(canonical::Input data);
[[nodiscard]] Result<ServiceContract> decode_service_contract_bytes(canonical::Input data);

}  // namespace vorel::contract
