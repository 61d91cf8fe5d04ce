// Reading contract records from JSON text. Unknown keys are ignored; absent keys take the
// record's defaults where it has one; a missing required key, a wrong JSON type, an integer
// outside the i32 range or an unknown enum spelling fails with the JSON reader's message, which
// names the problem and ends with the line and column.
//
// Pure functions; any thread. All errors are kInvalidArgument.
#pragma once

#include <string_view>

#include "core/src/contract/model.h"

namespace vorel::contract {

[[nodiscard]] Result<ServiceContract> service_contract_from_json(std::string_view text);
[[nodiscard]] Result<TypeDef> type_def_from_json(std::string_view text);
[[nodiscard]] Result<MethodDef> method_def_from_json(std::string_view text);

}  // namespace vorel::contract
