/*
 * Turns contract records into the canonical bytes that their identity is computed from. Fields
 * carry no tags, so the order of the write calls is the format itself: decoders.cpp reads in the
 * same order, and a reordered, added or dropped write changes the bytes of existing records.
 * Collections whose order carries no meaning here are copied and sorted first, so that differently
 * ordered inputs agree. The checked entry point applies the producer-language rules and then hands
 * over to the plain writer.
 */
#include "core/src/contract/canonical_bytes.h"

#include <algorithm>

#include "core/src/contract/name_order.h"
#include "core/src/json/writer.h"
#include "platform/crypto/hex.h"

namespace vorel::contract {
namespace {

using canonical::Buffer;

// Malformed hex is written as an empty field rather than refused: two inputs that differ only
// there share their bytes and identity, which publishers rely on.
void write_hex_field(Buffer& out, const std::string& hex) {
  // The record holds hex text while the field holds the raw bytes, so "0a0b" is written as length
  // 2, then 0x0A 0x0B.
  auto bytes = crypto::from_hex(hex);
  canonical::write_bytes_field(out, bytes ? std::span<const uint8_t>(*bytes) : std::span<const uint8_t>());
}

// Must stay in step with read_field_def. Each member is written whatever the kind or container
// says, so unused ones still take up their place.
void write_field_def(Buffer& out, const FieldDef& field) {
  canonical::write_zigzag_i32(out, field.id);
  canonical::write_string(out, field.name);
  canonical::write_u8(out, static_cast<uint8_t>(field.type_kind));
  canonical::write_string(out, field.type_primitive);
  write_hex_field(out, field.type_ref);
  canonical::write_string(out, field.self_ref_name);
  canonical::write_bool(out, field.optional);
  canonical::write_bool(out, field.ref_tracked);
  canonical::write_u8(out, static_cast<uint8_t>(field.container));
  canonical::write_u8(out, static_cast<uint8_t>(field.container_key_kind));
  canonical::write_string(out, field.container_key_primitive);
  write_hex_field(out, field.container_key_ref);
  canonical::write_bool(out, field.required);
  write_hex_field(out, field.default_value);
}

// An absent requirement is the marker alone; a present one is the marker followed by the record.
void write_optional_requirement(Buffer& out, const std::optional<CapabilityRequirement>& req) {
  canonical::write_optional_marker(out, req.has_value());
  if (req) write_capability_requirement(out, *req);
}

// The two error messages below that list the languages spell them out by hand, so a change here
// must be repeated there.
constexpr std::string_view kLanguages[] = {"python", "typescript", "java", "csharp", "go"};

}  // namespace

std::vector<uint8_t> canonical_xlang_bytes_type_def(const TypeDef& type_def) {
  Buffer out;
  canonical::write_u8(out, static_cast<uint8_t>(type_def.kind));
  canonical::write_string(out, type_def.package);
  canonical::write_string(out, type_def.name);

  std::vector<FieldDef> fields = type_def.fields;
  sort_by_composed_name(fields, [](const FieldDef& f) -> const std::string& { return f.name; });
  canonical::write_list_header(out, fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    // Ids are replaced by the sorted position, starting at 1, so the ids in the input never reach
    // the bytes. If "a" sorts before "b", fields b (id 1) and a (id 7) are written as a = 1, b =
    // 2.
    fields[i].id = static_cast<int32_t>(i + 1);
    write_field_def(out, fields[i]);
  }

  std::vector<EnumValueDef> values = type_def.enum_values;
  // Sorted by number rather than by name. The sort is stable, so two names sharing a number keep
  // their input order, and swapping them changes the bytes.
  std::ranges::stable_sort(values, {}, &EnumValueDef::value);
  canonical::write_list_header(out, values.size());
  for (const EnumValueDef& value : values) {
    canonical::write_string(out, value.name);
    canonical::write_zigzag_i32(out, value.value);
  }

  std::vector<UnionVariantDef> variants = type_def.union_variants;
  std::ranges::stable_sort(variants, {}, &UnionVariantDef::id);
  canonical::write_list_header(out, variants.size());
  for (const UnionVariantDef& variant : variants) {
    canonical::write_string(out, variant.name);
    canonical::write_zigzag_i32(out, variant.id);
    write_hex_field(out, variant.type_ref);
  }
  return out;
}

void write_method_def(Buffer& out, const MethodDef& method_def) {
  canonical::write_string(out, method_def.name);
  canonical::write_u8(out, static_cast<uint8_t>(method_def.pattern));
  write_hex_field(out, method_def.request_type);
  write_hex_field(out, method_def.response_type);
  canonical::write_bool(out, method_def.idempotent);
  canonical::write_f64_le(out, method_def.default_timeout);
  write_optional_requirement(out, method_def.requires_);
}

void write_capability_requirement(Buffer& out, const CapabilityRequirement& requirement) {
  canonical::write_u8(out, static_cast<uint8_t>(requirement.kind));
  // Roles are compared and written in composed form, so equivalent spellings sign alike.
  std::vector<std::string> roles;
  // Composing comes before sorting because it can change the order: an e followed by a combining
  // acute starts with byte 0x65 and sorts before "z" (0x7A), but its composed form starts with
  // 0xC3 and sorts after it. Repeated roles are kept.
  roles.reserve(requirement.roles.size());
  for (const std::string& role : requirement.roles) roles.push_back(nfc(role));
  std::ranges::stable_sort(roles);
  canonical::write_list_header(out, roles.size());
  for (const std::string& role : roles) canonical::write_string(out, role);
}

std::vector<uint8_t> canonical_xlang_bytes_service_contract(const ServiceContract& contract) {
  Buffer out;
  canonical::write_string(out, contract.name);
  canonical::write_zigzag_i32(out, contract.version);
  std::vector<MethodDef> methods = contract.methods;
  sort_by_composed_name(methods, [](const MethodDef& m) -> const std::string& { return m.name; });
  canonical::write_list_header(out, methods.size());
  for (const MethodDef& method : methods) write_method_def(out, method);
  canonical::write_list_header(out, contract.serialization_modes.size());
  // Unlike methods, modes are written in the order given, so listing them differently gives a
  // different identity.
  for (const std::string& mode : contract.serialization_modes) canonical::write_string(out, mode);
  canonical::write_u8(out, static_cast<uint8_t>(contract.scoped));
  write_optional_requirement(out, contract.requires_);
  canonical::write_string(out, contract.producer_language);
  return out;
}

Result<std::vector<uint8_t>> canonical_xlang_bytes_service_contract_checked(
    const ServiceContract& contract) {
  // Two combinations pass: "native" among the modes with a listed language, or no "native" with an
  // empty language. The match is exact and case-sensitive.
  const bool native = std::ranges::find(contract.serialization_modes, "native") !=
                      contract.serialization_modes.end();
  const std::string& language = contract.producer_language;
  // Tested ahead of the language list, which an empty language would also fail, so that the caller
  // gets the more specific message.
  if (native && language.empty()) {
    return fail(Error::invalid_argument(
        "ServiceContract declares 'native' in serialization_modes but producer_language is "
        "empty; must be one of python|typescript|java|csharp|go (§11.3.2.3)"));
  }
  if (native && std::ranges::find(kLanguages, language) == std::end(kLanguages)) {
    return fail(Error::invalid_argument(
        "ServiceContract.producer_language = " + json::quote(language) +
        " is not a recognized language identifier; must be one of "
        "python|typescript|java|csharp|go (§11.3.2.3)"));
  }
  if (!native && !language.empty()) {
    return fail(Error::invalid_argument(
        "ServiceContract does not declare 'native' in serialization_modes but producer_language "
        "= " + json::quote(language) + "; must be empty unless native mode is declared (§11.3.2.3)"));
  }
  return canonical_xlang_bytes_service_contract(contract);
}

}  // namespace vorel::contract
