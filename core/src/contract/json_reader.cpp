/*
 * Reads contract records from JSON text. Each public function parses the text into a Document and
 * hands its root to the reader of one record, which requires an object and pulls out its members
 * by key through the small helpers at the top. The first missing key, wrong type or unknown enum
 * name ends the read with an error. Optional keys that are absent leave the record's initial value
 * in place. Rules that span several members, such as those tying the producer language to the
 * modes, are left to the checked writer.
 */
#include "core/src/contract/json_reader.h"

#include "core/src/json/fields.h"
#include "platform/base/try.h"

namespace vorel::contract {
namespace {

using json::Document;
using json::ObjectView;
using json::Value;

// Two separate failures are possible: the lookup fails when the key is missing, and the conversion
// fails when the value has the wrong type. The other required_ helpers follow the same pattern.
Result<std::string> required_string(const ObjectView& object, std::string_view key) {
  VOREL_TRY(const Value* value, object.required(key));
  return json::as_string(object.document(), *value);
}

Result<bool> required_bool(const ObjectView& object, std::string_view key) {
  VOREL_TRY(const Value* value, object.required(key));
  return json::as_bool(object.document(), *value);
}

Result<int32_t> required_i32(const ObjectView& object, std::string_view key) {
  VOREL_TRY(const Value* value, object.required(key));
  return json::as_i32(object.document(), *value);
}

// Maps a JSON value to an enumerator through its index in kNames, so the table must list the names
// in enumerator order, starting at 0. An alias adds another accepted spelling and supplies the
// index directly.
template <typename E>
Result<E> enum_value(const Document& document, const Value& value,
                     std::span<const json::Alias> aliases = {}) {
  const auto& names = EnumNames<E>::kNames;
  VOREL_TRY(size_t index, json::as_variant(document, value, names, aliases));
  return static_cast<E>(index);
}

template <typename E>
Result<E> required_enum(const ObjectView& object, std::string_view key) {
  // Passes no aliases, so only the names in kNames are accepted.
  VOREL_TRY(const Value* value, object.required(key));
  return enum_value<E>(object.document(), *value);
}

// A list of records read by `read_one`, or the empty list when the key is absent.
template <typename T, typename ReadOne>
Result<std::vector<T>> list_or_empty(const ObjectView& object, std::string_view key,
                                     ReadOne read_one) {
  std::vector<T> result;
  const Value* value = object.optional(key);
  // Only a missing key counts as empty. Any value that is found, including null, goes on to
  // as_array.
  if (value == nullptr) return result;
  VOREL_TRY(auto items, json::as_array(object.document(), *value));
  result.reserve(items.size());
  for (const Value& item : items) {
    // One bad element fails the whole list; the elements read so far are dropped.
    VOREL_TRY(T element, read_one(object.document(), item));
    result.push_back(std::move(element));
  }
  return result;
}

Result<std::vector<std::string>> string_list(const ObjectView& object, std::string_view key,
                                             bool required) {
  // This lookup only checks that the key is there; the value is fetched again below. An empty
  // array satisfies it, so a required list may still have no elements.
  if (required) VOREL_TRY_STATUS(object.required(key));
  return list_or_empty<std::string>(object, key, json::as_string);
}

Result<CapabilityRequirement> read_requirement(const Document& document, const Value& value) {
  VOREL_TRY(ObjectView object, json::as_object(document, value));
  CapabilityRequirement requirement;
  VOREL_TRY(requirement.kind, required_enum<CapabilityKind>(object, "kind"));
  // `roles` must be written out even when there are none, in contrast to the lists of contracts
  // and types.
  VOREL_TRY(requirement.roles, string_list(object, "roles", /*required=*/true));
  return requirement;
}

// `requires`: absent and null both mean no requirement.
Result<std::optional<CapabilityRequirement>> optional_requirement(const ObjectView& object) {
  const Value* value = object.optional("requires");
  // The null test has to come before read_requirement, which demands an object.
  if (value == nullptr || value->kind == Value::Kind::kNull) return std::nullopt;
  VOREL_TRY(CapabilityRequirement requirement, read_requirement(object.document(), *value));
  return requirement;
}

// Reads one method, either as the root of a document or as an element of a contract's "methods".
// All keys must be present except "requires".
Result<MethodDef> read_method(const Document& document, const Value& value) {
  VOREL_TRY(ObjectView object, json::as_object(document, value));
  MethodDef method;
  VOREL_TRY(method.name, required_string(object, "name"));
  VOREL_TRY(method.pattern, required_enum<MethodPattern>(object, "pattern"));
  VOREL_TRY(method.request_type, required_string(object, "request_type"));
  VOREL_TRY(method.response_type, required_string(object, "response_type"));
  VOREL_TRY(method.idempotent, required_bool(object, "idempotent"));
  // The timeout has to be given explicitly: despite its name, no fallback value is applied when
  // the key is missing.
  VOREL_TRY(const Value* timeout, object.required("default_timeout"));
  VOREL_TRY(method.default_timeout, json::as_f64(document, *timeout));
  VOREL_TRY(method.requires_, optional_requirement(object));
  return method;
}

// Only "name" and "version" are required. A contract with no "methods" or "serialization_modes"
// gets empty lists, which are written like any other list.
Result<ServiceContract> read_contract(const Document& document, const Value& value) {
  VOREL_TRY(ObjectView object, json::as_object(document, value));
  ServiceContract contract;
  VOREL_TRY(contract.name, required_string(object, "name"));
  VOREL_TRY(contract.version, required_i32(object, "version"));
  VOREL_TRY(contract.methods, list_or_empty<MethodDef>(object, "methods", read_method));
  VOREL_TRY(contract.serialization_modes,
            string_list(object, "serialization_modes", /*required=*/false));
  if (const Value* scoped = object.optional("scoped")) {
    // "stream" is an older spelling of "session".
    static constexpr json::Alias kStream[] = {{"stream", size_t(ScopeKind::kSession)}};
    // Both spellings produce kSession, so they lead to the same canonical bytes and the same
    // contract identity.
    VOREL_TRY(contract.scoped, enum_value<ScopeKind>(document, *scoped, kStream));
  }
  VOREL_TRY(contract.requires_, optional_requirement(object));
  if (const Value* language = object.optional("producer_language")) {
    VOREL_TRY(contract.producer_language, json::as_string(document, *language));
  }
  return contract;
}

Result<FieldDef> read_field(const Document& document, const Value& value) {
  VOREL_TRY(ObjectView object, json::as_object(document, value));
  FieldDef field;
  // The id is optional because the canonical writer renumbers fields by sorted name; a value given
  // here is stored in the record but does not affect the bytes.
  if (const Value* id = object.optional("id")) {
    VOREL_TRY(field.id, json::as_i32(document, *id));
  }
  VOREL_TRY(field.name, required_string(object, "name"));
  VOREL_TRY(field.type_kind, required_enum<TypeKind>(object, "type_kind"));
  VOREL_TRY(field.type_primitive, required_string(object, "type_primitive"));
  // Type references, like default values, are taken as plain text here. They are first interpreted
  // as hex when the record is written.
  VOREL_TRY(field.type_ref, required_string(object, "type_ref"));
  VOREL_TRY(field.self_ref_name, required_string(object, "self_ref_name"));
  VOREL_TRY(field.optional, required_bool(object, "optional"));
  VOREL_TRY(field.ref_tracked, required_bool(object, "ref_tracked"));
  VOREL_TRY(field.container, required_enum<ContainerKind>(object, "container"));
  VOREL_TRY(field.container_key_kind, required_enum<TypeKind>(object, "container_key_kind"));
  VOREL_TRY(field.container_key_primitive, required_string(object, "container_key_primitive"));
  VOREL_TRY(field.container_key_ref, required_string(object, "container_key_ref"));
  // These last two keys may be left out, unlike the members above, which must be present even when
  // they do not apply to the field's kind.
  if (const Value* required = object.optional("required")) {
    VOREL_TRY(field.required, json::as_bool(document, *required));
  }
  if (const Value* default_value = object.optional("default_value")) {
    VOREL_TRY(field.default_value, json::as_string(document, *default_value));
  }
  return field;
}

// Two values with the same number are both accepted; their order in the JSON then decides their
// order in the canonical bytes.
Result<EnumValueDef> read_enum_value(const Document& document, const Value& value) {
  VOREL_TRY(ObjectView object, json::as_object(document, value));
  EnumValueDef result;
  VOREL_TRY(result.name, required_string(object, "name"));
  VOREL_TRY(result.value, required_i32(object, "value"));
  return result;
}

Result<UnionVariantDef> read_union_variant(const Document& document, const Value& value) {
  VOREL_TRY(ObjectView object, json::as_object(document, value));
  UnionVariantDef result;
  VOREL_TRY(result.name, required_string(object, "name"));
  // Variant ids are required and kept, unlike field ids: the canonical writer sorts by them and
  // writes them unchanged.
  VOREL_TRY(result.id, required_i32(object, "id"));
  VOREL_TRY(result.type_ref, required_string(object, "type_ref"));
  return result;
}

Result<TypeDef> read_type_def(const Document& document, const Value& value) {
  VOREL_TRY(ObjectView object, json::as_object(document, value));
  TypeDef type_def;
  VOREL_TRY(type_def.kind, required_enum<TypeDefKind>(object, "kind"));
  VOREL_TRY(type_def.package, required_string(object, "package"));
  VOREL_TRY(type_def.name, required_string(object, "name"));
  // The three lists are read independently of `kind`, and each may be absent. Nothing here ties a
  // kind to the list that would suit it.
  VOREL_TRY(type_def.fields, list_or_empty<FieldDef>(object, "fields", read_field));
  VOREL_TRY(type_def.enum_values,
            list_or_empty<EnumValueDef>(object, "enum_values", read_enum_value));
  VOREL_TRY(type_def.union_variants,
            list_or_empty<UnionVariantDef>(object, "union_variants", read_union_variant));
  return type_def;
}

// Record cannot be deduced from the arguments, so callers name it. The parsed document is a local
// that lives until `read` has returned, which lets the readers work with pointers to its values.
template <typename Record, typename Read>
Result<Record> parse_record(std::string_view text, Read read) {
  VOREL_TRY(Document document, Document::parse(text));
  return read(document, document.root());
}

}  // namespace

Result<ServiceContract> service_contract_from_json(std::string_view text) {
  return parse_record<ServiceContract>(text, read_contract);
}

Result<TypeDef> type_def_from_json(std::string_view text) {
  return parse_record<TypeDef>(text, read_type_def);
}

// Uses the same reader as the methods inside a contract, so a method is accepted or refused alike
// in both places.
Result<MethodDef> method_def_from_json(std::string_view text) {
  return parse_record<MethodDef>(text, read_method);
}

}  // namespace vorel::contract
