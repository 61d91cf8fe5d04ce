/*
 * Rebuilds contract records from canonical bytes. The record readers share one cursor and call the
 * item readers in the exact order in which canonical_bytes.cpp writes, since the bytes hold no
 * tags to recover from a mismatch. The first error ends the whole decode. Readers that take `pos`
 * can be nested inside lists and other records; the decode functions wrap them in decode_whole,
 * which starts at 0 and insists on reaching the end.
 */
#include "core/src/contract/decoders.h"

#include <algorithm>

#include "platform/base/try.h"
#include "platform/crypto/hex.h"

namespace vorel::contract {
namespace {

using canonical::Input;

Error unknown_discriminant(std::string_view type, uint64_t n) {
  return Error::protocol("canonical: unknown " + std::string(type) + " discriminant " +
                         std::to_string(n));
}

// Casts a number to the enum after checking it against the size of the name table. This relies on
// the enumerators running from 0 without gaps, in the order of kNames: with three names, 2 is
// accepted and 3 is refused. The writers emit enums as a single byte, which reads the same as a
// varint for values below 0x80.
template <typename E>
Result<E> read_enum(Input data, uint64_t& pos) {
  VOREL_TRY(uint64_t n, canonical::read_varint(data, pos));
  if (n >= EnumNames<E>::kNames.size()) return fail(unknown_discriminant(EnumNames<E>::kType, n));
  return static_cast<E>(n);
}

// The stored length counts raw bytes, so the text returned is twice as long.
Result<std::string> read_hex_field(Input data, uint64_t& pos) {
  VOREL_TRY(auto bytes, canonical::read_bytes_field(data, pos));
  return crypto::to_hex(bytes);
}

// Reads a list with `read_one`; never reserves more elements than bytes remain, since each
// element takes at least one.
template <typename T, typename ReadOne>
Result<std::vector<T>> read_list(Input data, uint64_t& pos, ReadOne read_one) {
  VOREL_TRY(uint64_t count, canonical::read_list_header(data, pos));
  std::vector<T> items;
  // The count comes straight from the input: a count of a million with 10 bytes left reserves 10
  // places at most.
  items.reserve(std::min<uint64_t>(count, data.size() - pos));
  // The loop still runs to the full count, so a list that promises 5 elements but holds 2 fails on
  // reading the third instead of coming back short.
  for (uint64_t i = 0; i < count; ++i) {
    VOREL_TRY(T item, read_one(data, pos));
    items.push_back(std::move(item));
  }
  return items;
}

Result<std::optional<CapabilityRequirement>> read_optional_requirement(Input data, uint64_t& pos) {
  VOREL_TRY(bool present, canonical::read_optional_present(data, pos));
  // After an absent marker nothing more is consumed, and the cursor already stands on the next
  // item.
  if (!present) return std::nullopt;
  VOREL_TRY(CapabilityRequirement requirement, read_capability_requirement(data, pos));
  return requirement;
}

// Mirrors write_field_def call by call. A change to one needs the same change to the other, or the
// later members are read from the wrong bytes.
Result<FieldDef> read_field_def(Input data, uint64_t& pos) {
  FieldDef field;
  VOREL_TRY(field.id, canonical::read_zigzag_i32(data, pos));
  VOREL_TRY(field.name, canonical::read_string(data, pos));
  VOREL_TRY(field.type_kind, read_enum<TypeKind>(data, pos));
  VOREL_TRY(field.type_primitive, canonical::read_string(data, pos));
  VOREL_TRY(field.type_ref, read_hex_field(data, pos));
  VOREL_TRY(field.self_ref_name, canonical::read_string(data, pos));
  VOREL_TRY(field.optional, canonical::read_bool(data, pos));
  VOREL_TRY(field.ref_tracked, canonical::read_bool(data, pos));
  VOREL_TRY(field.container, read_enum<ContainerKind>(data, pos));
  VOREL_TRY(field.container_key_kind, read_enum<TypeKind>(data, pos));
  VOREL_TRY(field.container_key_primitive, canonical::read_string(data, pos));
  VOREL_TRY(field.container_key_ref, read_hex_field(data, pos));
  VOREL_TRY(field.required, canonical::read_bool(data, pos));
  VOREL_TRY(field.default_value, read_hex_field(data, pos));
  return field;
}

Result<EnumValueDef> read_enum_value(Input data, uint64_t& pos) {
  EnumValueDef value;
  VOREL_TRY(value.name, canonical::read_string(data, pos));
  VOREL_TRY(value.value, canonical::read_zigzag_i32(data, pos));
  return value;
}

Result<UnionVariantDef> read_union_variant(Input data, uint64_t& pos) {
  UnionVariantDef variant;
  VOREL_TRY(variant.name, canonical::read_string(data, pos));
  VOREL_TRY(variant.id, canonical::read_zigzag_i32(data, pos));
  VOREL_TRY(variant.type_ref, read_hex_field(data, pos));
  return variant;
}

Result<TypeDef> read_type_def(Input data, uint64_t& pos) {
  TypeDef type_def;
  VOREL_TRY(type_def.kind, read_enum<TypeDefKind>(data, pos));
  VOREL_TRY(type_def.package, canonical::read_string(data, pos));
  VOREL_TRY(type_def.name, canonical::read_string(data, pos));
  // The writer emits all three lists for each kind of type, so all three are read here, and the
  // unused ones come back empty.
  VOREL_TRY(type_def.fields, read_list<FieldDef>(data, pos, read_field_def));
  VOREL_TRY(type_def.enum_values, read_list<EnumValueDef>(data, pos, read_enum_value));
  VOREL_TRY(type_def.union_variants, read_list<UnionVariantDef>(data, pos, read_union_variant));
  return type_def;
}

Result<ServiceContract> read_service_contract(Input data, uint64_t& pos) {
  ServiceContract contract;
  VOREL_TRY(contract.name, canonical::read_string(data, pos));
  VOREL_TRY(contract.version, canonical::read_zigzag_i32(data, pos));
  VOREL_TRY(contract.methods, read_list<MethodDef>(data, pos, read_method_def));
  VOREL_TRY(contract.serialization_modes,
            read_list<std::string>(data, pos, canonical::read_string));
  // The scope goes through scope_kind_from_u64, which has its own range check, rather than through
  // read_enum.
  VOREL_TRY(uint64_t scope, canonical::read_varint(data, pos));
  VOREL_TRY(contract.scoped, scope_kind_from_u64(scope));
  VOREL_TRY(contract.requires_, read_optional_requirement(data, pos));
  VOREL_TRY(contract.producer_language, canonical::read_string(data, pos));
  return contract;
}

// Runs `read` over the whole input and refuses anything left after the record.
template <typename Record, typename Read>
Result<Record> decode_whole(Input data, Read read) {
  // A record that ends early is an error even if it decoded well: one that ends at 10 in a 12-byte
  // input is refused with "2 trailing bytes", pos=10 and len=12.
  uint64_t pos = 0;
  VOREL_TRY(Record record, read(data, pos));
  if (pos != data.size()) {
    return fail(Error::protocol("canonical: " + std::to_string(data.size() - pos) +
                                " trailing bytes after decode (pos=" + std::to_string(pos) +
                                ", len=" + std::to_string(data.size()) + ")"));
  }
  return record;
}

}  // namespace

Result<ScopeKind> scope_kind_from_u64(uint64_t n) {
  // The bound is a literal and does not follow the name table as read_enum does, so a further
  // ScopeKind enumerator needs a change here.
  if (n > 1) return fail(unknown_discriminant("ScopeKind", n));
  return static_cast<ScopeKind>(n);
}

// Mirrors write_method_def. It leaves the cursor after the method, so it serves both as the
// element reader for a contract's methods and, through decode_whole, for a method on its own.
Result<MethodDef> read_method_def(Input data, uint64_t& pos) {
  MethodDef method;
  VOREL_TRY(method.name, canonical::read_string(data, pos));
  VOREL_TRY(method.pattern, read_enum<MethodPattern>(data, pos));
  VOREL_TRY(method.request_type, read_hex_field(data, pos));
  VOREL_TRY(method.response_type, read_hex_field(data, pos));
  VOREL_TRY(method.idempotent, canonical::read_bool(data, pos));
  VOREL_TRY(method.default_timeout, canonical::read_f64_le(data, pos));
  VOREL_TRY(method.requires_, read_optional_requirement(data, pos));
  return method;
}

// Roles are returned in stored order, without sorting or composing them again.
Result<CapabilityRequirement> read_capability_requirement(Input data, uint64_t& pos) {
  CapabilityRequirement requirement;
  VOREL_TRY(requirement.kind, read_enum<CapabilityKind>(data, pos));
  VOREL_TRY(requirement.roles, read_list<std::string>(data, pos, canonical::read_string));
  return requirement;
}

Result<TypeDef> decode_type_def_bytes(Input data) {
  return decode_whole<TypeDef>(data, read_type_def);
}

Result<MethodDef> decode_method_def_bytes(Input data) {
  return decode_whole<MethodDef>(data, read_method_def);
}

Result<ServiceContract> decode_service_contract_bytes(Input data) {
  return decode_whole<ServiceContract>(data, read_service_contract);
}

}  // namespace vorel::contract
