// The contract records: service contracts, method definitions, capability requirements and type
// definitions with their fields, enum values and union variants. They are also the JSON model
// of the contract bridges. Hex-valued fields (`type_ref`, `container_key_ref`, `default_value`,
// `request_type`, `response_type`) hold hex text here and raw bytes in the canonical form.
//
// Plain values; not synchronised.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace vorel::contract {

// Enum numbers are the canonical discriminants; the names are the JSON spellings.
enum class TypeDefKind : uint8_t { kMessage = 0, kEnum = 1, kUnion = 2 };
enum class TypeKind : uint8_t { kPrimitive = 0, kRef = 1, kSelfRef = 2, kAny = 3 };
enum class ContainerKind : uint8_t { kNone = 0, kList = 1, kSet = 2, kMap = 3 };
enum class MethodPattern : uint8_t { kUnary = 0, kServerStream = 1, kClientStream = 2, kBidiStream = 3 };
enum class CapabilityKind : uint8_t { kRole = 0, kAnyOf = 1, kAllOf = 2 };
enum class ScopeKind : uint8_t { kShared = 0, kSession = 1 };

// The spellings of each enum, indexed by discriminant, and the name used in decode errors.
template <typename E>
struct EnumNames;
template <>
struct EnumNames<TypeDefKind> {
  static constexpr std::string_view kType = "TypeDefKind";
  static constexpr std::array<std::string_view, 3> kNames = {"message", "enum", "union"};
};
template <>
struct EnumNames<TypeKind> {
  static constexpr std::string_view kType = "TypeKind";
  static constexpr std::array<std::string_view, 4> kNames = {"primitive", "ref", "self_ref", "any"};
};
template <>
struct EnumNames<ContainerKind> {
  static constexpr std::string_view kType = "ContainerKind";
  static constexpr std::array<std::string_view, 4> kNames = {"none", "list", "set", "map"};
};
template <>
struct EnumNames<MethodPattern> {
  static constexpr std::string_view kType = "MethodPattern";
  static constexpr std::array<std::string_view, 4> kNames = {"unary", "server_stream",
                                                             "client_stream", "bidi_stream"};
};
template <>
struct EnumNames<CapabilityKind> {
  static constexpr std::string_view kType = "CapabilityKind";
  static constexpr std::array<std::string_view, 3> kNames = {"role", "any_of", "all_of"};
};
template <>
struct EnumNames<ScopeKind> {
  static constexpr std::string_view kType = "ScopeKind";
  static constexpr std::array<std::string_view, 2> kNames = {"shared", "session"};
};

template <typename E>
std::string_view enum_name(E value) {
  return EnumNames<E>::kNames[static_cast<size_t>(value)];
}

// Errors (kProtocol): "canonical: unknown ScopeKind discriminant {n}" above 1.
[[nodiscard]] Result<ScopeKind> scope_kind_from_u64(uint64_t n);

struct CapabilityRequirement {
  CapabilityKind kind = CapabilityKind::kRole;
  std::vector<std::string> roles;
};

struct MethodDef {
  std::string name;
  MethodPattern pattern = MethodPattern::kUnary;
  std::string request_type;   // hex
  std::string response_type;  // hex
  bool idempotent = false;
  double default_timeout = 0.0;
  std::optional<CapabilityRequirement> requires_;  // `requires` (a C++ keyword)
};

struct ServiceContract {
  std::string name;
  int32_t version = 0;
  std::vector<MethodDef> methods;
  std::vector<std::string> serialization_modes;
  ScopeKind scoped = ScopeKind::kShared;
  std::optional<CapabilityRequirement> requires_;  // `requires`
  std::string producer_language;
};

struct FieldDef {
  int32_t id = 0;
  std::string name;
  TypeKind type_kind = TypeKind::kPrimitive;
  std::string type_primitive;
  std::string type_ref;  // hex
  std::string self_ref_name;
  bool optional = false;
  bool ref_tracked = false;
  ContainerKind container = ContainerKind::kNone;
  TypeKind container_key_kind = TypeKind::kPrimitive;
  std::string container_key_primitive;
  std::string container_key_ref;  // hex
  bool required = true;
  std::string default_value;  // hex
};

struct EnumValueDef {
  std::string name;
  int32_t value = 0;
};

struct UnionVariantDef {
  std::string name;
  int32_t id = 0;
  std::string type_ref;  // hex
};

struct TypeDef {
  TypeDefKind kind = TypeDefKind::kMessage;
  std::string package;
  std::string name;
  std::vector<FieldDef> fields;
  std::vector<EnumValueDef> enum_values;
  std::vector<UnionVariantDef> union_variants;
};

}  // namespace vorel::contract
