// Writing contract records as compact JSON: keys in declaration order, enums by name, hex fields
// as lower-case hex, absent requirements as null, i32 in decimal, doubles in the shortest
// round-trip form.
//
// Pure functions; any thread.
#pragma once

#include <string>

#include "core/src/contract/model.h"

namespace vorel::contract {

std::string to_json(const ServiceContract& contract);
std::string to_json(const TypeDef& type_def);
std::string to_json(const MethodDef& method_def);

}  // namespace vorel::contract
