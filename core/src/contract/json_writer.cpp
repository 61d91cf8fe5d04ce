/*
 * Turns contract records into JSON text by appending straight to one output string, with no
 * document tree in between. Each record type has a function that opens an ObjectWriter, writes its
 * keys in a fixed order and lets the destructor close the object, so brace nesting follows C++
 * scopes. Nested values go through `key()`, which hands back the output string for a list, number
 * or requirement to append to. Empty strings, empty lists and default values are written too, so
 * the set of keys does not depend on the data.
 */
#include "core/src/contract/json_writer.h"

#include "core/src/json/writer.h"

namespace vorel::contract {
namespace {

// Appends `"key":` with the separator that precedes every key but the first of an object.
class ObjectWriter {
 public:
  // The opening brace goes out here and the closing one in the destructor, so the writer must be
  // destroyed before anything is appended after the object.
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ~ObjectWriter() { out_.push_back('}'); }

  // The returned string ends in `:`, and the caller must append exactly one value to it before
  // asking for the next key.
  std::string& key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    json::append_quoted(out_, name);
    out_.push_back(':');
    return out_;
  }
  void string(std::string_view name, std::string_view value) { json::append_quoted(key(name), value); }
  void boolean(std::string_view name, bool value) { key(name) += value ? "true" : "false"; }
  void i32(std::string_view name, int32_t value) { key(name) += std::to_string(value); }
  // `enum_name` indexes its table by the value without a range check, so the value must be a
  // declared enumerator.
  template <typename E>
  void enumeration(std::string_view name, E value) { string(name, enum_name(value)); }

 private:
  std::string& out_;
  bool first_ = true;
};

// `write_one` must append exactly one JSON value per item; an empty vector gives `[]`.
template <typename T, typename WriteOne>
void write_list(std::string& out, const std::vector<T>& items, WriteOne write_one) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_one(out, items[i]);
  }
  out.push_back(']');
}

void write_string_item(std::string& out, const std::string& text) { json::append_quoted(out, text); }

void write_requirement(std::string& out, const std::optional<CapabilityRequirement>& requirement) {
  // The caller has already written the key, so a value must follow even when there is no
  // requirement.
  if (!requirement) {
    out += "null";
    return;
  }
  ObjectWriter object(out);
  object.enumeration("kind", requirement->kind);
  write_list(object.key("roles"), requirement->roles, write_string_item);
}

void write_method(std::string& out, const MethodDef& method) {
  ObjectWriter object(out);
  object.string("name", method.name);
  object.enumeration("pattern", method.pattern);
  object.string("request_type", method.request_type);
  object.string("response_type", method.response_type);
  object.boolean("idempotent", method.idempotent);
  json::append_double(object.key("default_timeout"), method.default_timeout);
  write_requirement(object.key("requires"), method.requires_);
}

void write_field(std::string& out, const FieldDef& field) {
  ObjectWriter object(out);
  object.i32("id", field.id);
  object.string("name", field.name);
  object.enumeration("type_kind", field.type_kind);
  object.string("type_primitive", field.type_primitive);
  object.string("type_ref", field.type_ref);
  object.string("self_ref_name", field.self_ref_name);
  object.boolean("optional", field.optional);
  object.boolean("ref_tracked", field.ref_tracked);
  object.enumeration("container", field.container);
  object.enumeration("container_key_kind", field.container_key_kind);
  object.string("container_key_primitive", field.container_key_primitive);
  object.string("container_key_ref", field.container_key_ref);
  object.boolean("required", field.required);
  object.string("default_value", field.default_value);
}

void write_enum_value(std::string& out, const EnumValueDef& value) {
  ObjectWriter object(out);
  object.string("name", value.name);
  object.i32("value", value.value);
}

void write_union_variant(std::string& out, const UnionVariantDef& variant) {
  ObjectWriter object(out);
  object.string("name", variant.name);
  object.i32("id", variant.id);
  object.string("type_ref", variant.type_ref);
}

}  // namespace

std::string to_json(const ServiceContract& contract) {
  std::string out;
  {
    // The inner block ends the writer's life before `return`, so the closing brace is already in
    // `out` when the string is returned.
    ObjectWriter object(out);
    object.string("name", contract.name);
    object.i32("version", contract.version);
    write_list(object.key("methods"), contract.methods, write_method);
    write_list(object.key("serialization_modes"), contract.serialization_modes, write_string_item);
    object.enumeration("scoped", contract.scoped);
    write_requirement(object.key("requires"), contract.requires_);
    object.string("producer_language", contract.producer_language);
  }
  return out;
}

std::string to_json(const TypeDef& type_def) {
  std::string out;
  {
    ObjectWriter object(out);
    object.enumeration("kind", type_def.kind);
    object.string("package", type_def.package);
    object.string("name", type_def.name);
    write_list(object.key("fields"), type_def.fields, write_field);
    write_list(object.key("enum_values"), type_def.enum_values, write_enum_value);
    write_list(object.key("union_variants"), type_def.union_variants, write_union_variant);
  }
  return out;
}

std::string to_json(const MethodDef& method_def) {
  std::string out;
  // No extra block is needed here: `write_method` owns its writer, which has closed the object by
  // the time it returns.
  write_method(out, method_def);
  return out;
}

}  // namespace vorel::contract
