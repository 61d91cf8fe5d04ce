/*
 * Checks how contract definitions become canonical bytes, how those bytes decode, and how JSON
 * maps to and from them. Most cases encode a definition that is deliberately out of order or
 * unnormalized, then decode it or print it as JSON to see what the encoder settled on. The
 * contract id is the hex of a hash over the canonical bytes, so whatever the encoder normalizes
 * cannot change the id, and whatever it keeps can.
 */
#include <gtest/gtest.h>

#include "core/src/contract/bridges.h"
#include "core/src/contract/canonical_bytes.h"
#include "core/src/contract/decoders.h"
#include "core/src/contract/json_reader.h"
#include "core/src/contract/json_writer.h"
#include "platform/crypto/hex.h"

namespace vorel::contract {
namespace {

using Bytes = std::vector<uint8_t>;

FieldDef field(std::string name, int32_t id) {
  FieldDef f;
  f.name = std::move(name);
  f.id = id;
  f.type_primitive = "string";
  return f;
}

// The names of the fields as written, in order, with their ids.
std::vector<std::pair<std::string, int32_t>> written_fields(const TypeDef& type_def) {
  // Going through the bytes and back shows the names and ids the encoder wrote, which can differ
  // from those in the argument.
  auto decoded = decode_type_def_bytes(canonical_xlang_bytes_type_def(type_def));
  EXPECT_TRUE(decoded) << decoded.error().message();
  std::vector<std::pair<std::string, int32_t>> out;
  for (const FieldDef& f : decoded->fields) out.emplace_back(f.name, f.id);
  return out;
}

TEST(TypeDefBytes, FieldsSortedByNameAndRenumbered) {
  TypeDef type_def;
  // The ids 7, 3 and 9 are discarded: after sorting by name the fields are numbered from 1 by
  // position.
  type_def.fields = {field("b", 7), field("a", 3), field("c", 9)};
  using P = std::pair<std::string, int32_t>;
  EXPECT_EQ(written_fields(type_def), (std::vector<P>{{"a", 1}, {"b", 2}, {"c", 3}}));
  const Bytes once = canonical_xlang_bytes_type_def(type_def);
  // Encoding a decoded definition must give the same bytes again, or two peers passing it on could
  // end up with different hashes.
  EXPECT_EQ(canonical_xlang_bytes_type_def(*decode_type_def_bytes(once)), once);
}

TEST(TypeDefBytes, ComposedNamesCompareEqualAndKeepInputOrder) {
  TypeDef type_def;
  const std::string decomposed = "e\xCC\x81";  // e + combining acute
  const std::string precomposed = "\xC3\xA9";  // é
  // Both accented spellings sort after "f" because the composed forms are compared. Raw bytes
  // would put the decomposed one first, since its leading 'e' is below 'f'. The two compare equal,
  // so input order decides between them, and each name is written in its original spelling.
  type_def.fields = {field(decomposed, 0), field(precomposed, 0), field("f", 0)};
  using P = std::pair<std::string, int32_t>;
  EXPECT_EQ(written_fields(type_def),
            (std::vector<P>{{"f", 1}, {decomposed, 2}, {precomposed, 3}}));
}

TEST(TypeDefBytes, EnumValuesAndVariantsOrderedBySignedNumber) {
  TypeDef type_def;
  type_def.kind = TypeDefKind::kEnum;
  // Compared as unsigned, -1 would be the largest number and come last; the signed order is -1, 0,
  // 2.
  type_def.enum_values = {{"two", 2}, {"minus", -1}, {"zero", 0}};
  type_def.union_variants = {{"x", 5, ""}, {"y", -3, ""}};
  auto decoded = *decode_type_def_bytes(canonical_xlang_bytes_type_def(type_def));
  EXPECT_EQ(decoded.enum_values[0].name, "minus");
  EXPECT_EQ(decoded.enum_values[2].name, "two");
  EXPECT_EQ(decoded.union_variants[0].name, "y");
}

TEST(TypeDefBytes, HexFieldsDecodeOrBecomeEmpty) {
  // Hex of either case decodes and comes back in lower case. An odd number of digits or a non-hex
  // character gives an empty reference and no encoding error.
  const std::pair<const char*, const char*> cases[] = {
      {"ABcd", "abcd"}, {"abc", ""}, {"zz", ""}, {"", ""}};
  for (const auto& [input, decoded] : cases) {
    TypeDef type_def;
    type_def.fields = {field("a", 1)};
    type_def.fields[0].type_ref = input;
    EXPECT_EQ(decode_type_def_bytes(canonical_xlang_bytes_type_def(type_def))->fields[0].type_ref,
              decoded);
  }
}

TEST(MethodDefBytes, LayoutWithoutRequirement) {
  MethodDef method;
  method.name = "m";
  method.request_type = "AB";
  method.default_timeout = 30.0;
  canonical::Buffer out;
  write_method_def(out, method);
  // In order: the name header 06 (length 1 * 4 + 2) and 'm', the pattern, the request type as a
  // length and one byte, two zero bytes for the empty response type and the false flag, 30.0 as
  // eight little-endian bytes, and the marker for no requirement. That makes 16 bytes.
  EXPECT_EQ(crypto::to_hex(out), "06" "6d" "00" "01ab" "00" "00" "000000000000" "3e40" "fd");
  // One byte past a complete method must be refused, so that a definition has no second accepted
  // form with a tail.
  out.push_back(0);
  EXPECT_EQ(decode_method_def_bytes(out).error().message(),
            "canonical: 1 trailing bytes after decode (pos=16, len=17)");
}

TEST(CapabilityRequirementBytes, RolesComposedAndSorted) {
  canonical::Buffer out;
  // Sorting does not remove duplicates: b, a, a becomes a, a, b.
  write_capability_requirement(out, {CapabilityKind::kAnyOf, {"b", "a", "a"}});
  uint64_t pos = 0;
  EXPECT_EQ(read_capability_requirement(out, pos)->roles,
            (std::vector<std::string>{"a", "a", "b"}));
}

TEST(ServiceContractBytes, ProducerLanguageRules) {
  ServiceContract contract;
  contract.name = "svc";
  // A language is required exactly when "native" is among the modes, and it must match a listed
  // name including case, so "Go" fails where "go" passes. The last case shows that quotes and
  // newlines are escaped in the message.
  const struct {
    std::vector<std::string> modes;
    std::string language;
    const char* error;  // nullptr: bytes are produced
  } cases[] = {
      {{"json", "native"}, "go", nullptr},
      {{"json"}, "", nullptr},
      {{"native"}, "Go",
       "ServiceContract.producer_language = \"Go\" is not a recognized language identifier; "
       "must be one of python|typescript|java|csharp|go (§11.3.2.3)"},
      {{"native"}, "",
       "ServiceContract declares 'native' in serialization_modes but producer_language is empty; "
       "must be one of python|typescript|java|csharp|go (§11.3.2.3)"},
      {{}, "python",
       "ServiceContract does not declare 'native' in serialization_modes but producer_language = "
       "\"python\"; must be empty unless native mode is declared (§11.3.2.3)"},
      {{"native"}, "a\"b\n",
       "ServiceContract.producer_language = \"a\\\"b\\n\" is not a recognized language "
       "identifier; must be one of python|typescript|java|csharp|go (§11.3.2.3)"},
  };
  for (const auto& c : cases) {
    // The same contract is reused, so both fields are set in each round and nothing carries over
    // from the case before.
    contract.serialization_modes = c.modes;
    contract.producer_language = c.language;
    auto bytes = canonical_xlang_bytes_service_contract_checked(contract);
    if (c.error == nullptr) {
      EXPECT_TRUE(bytes);
    } else {
      ASSERT_FALSE(bytes);
      EXPECT_EQ(bytes.error().message(), c.error);
    }
  }
}

TEST(ServiceContractBytes, DecoderRangeChecksDiscriminants) {
  ServiceContract contract;
  Bytes bytes = canonical_xlang_bytes_service_contract(contract);
  // name "", version 0, methods 00 0C, modes 00 0C, then the scope byte.
  bytes[6] = 2;
  EXPECT_EQ(decode_service_contract_bytes(bytes).error().message(),
            "canonical: unknown ScopeKind discriminant 2");
  MethodDef method;
  canonical::Buffer out;
  write_method_def(out, method);
  // An empty name takes one header byte at index 0, which puts the pattern at index 1.
  out[1] = 4;
  EXPECT_EQ(decode_method_def_bytes(out).error().message(),
            "canonical: unknown MethodPattern discriminant 4");
}

TEST(ServiceContractBytes, HugeListCountFailsAtEndOfInput) {
  // name "", version 0, methods count 10^18 then nothing.
  Bytes bytes = {0x02, 0x00, 0x80, 0x80, 0x90, 0xBB, 0xBA, 0xD6, 0xAD, 0xF0, 0x0D, 0x0C};
  EXPECT_EQ(decode_service_contract_bytes(bytes).error().message(),
            "canonical: unexpected EOF (need 1 bytes at offset 12, have 12)");
}

// Methods and roles are out of order, the hex is in mixed case, and there is a key the reader does
// not know, so the round trip below has something to normalize.
constexpr const char* kContract = R"({
  "name": "Echo", "version": 2,
  "methods": [
    {"name": "b", "pattern": "unary", "request_type": "AA", "response_type": "bb",
     "idempotent": true, "default_timeout": 30},
    {"name": "a", "pattern": "bidi_stream", "request_type": "", "response_type": "",
     "idempotent": false, "default_timeout": 1.5e-7,
     "requires": {"kind": "all_of", "roles": ["z", "y"]}}
  ],
  "serialization_modes": ["json", "native"],
  "scoped": "stream",
  "producer_language": "python",
  "unknown_key": [1, 2, {"x": null}]
})";

TEST(ContractJson, RoundTripIsAFixedPoint) {
  auto bytes = canonical_bytes_from_json("ServiceContract", kContract);
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto text = canonical_bytes_to_json("ServiceContract", *bytes);
  ASSERT_TRUE(text);
  // Methods and roles come out sorted, "AA" in lower case, 30 as 30.0, the scope "stream" as
  // "session", and the unknown key is gone. Absent requirements are printed as null.
  EXPECT_EQ(*text,
            R"({"name":"Echo","version":2,"methods":[)"
            R"({"name":"a","pattern":"bidi_stream","request_type":"","response_type":"",)"
            R"("idempotent":false,"default_timeout":1.5e-7,"requires":{"kind":"all_of","roles":["y","z"]}},)"
            R"({"name":"b","pattern":"unary","request_type":"aa","response_type":"bb",)"
            R"("idempotent":true,"default_timeout":30.0,"requires":null}],)"
            R"("serialization_modes":["json","native"],"scoped":"session","requires":null,)"
            R"("producer_language":"python"})");
  // The normalized text must encode to the bytes it was printed from; otherwise the id would
  // depend on how many times a contract had been converted.
  EXPECT_EQ(*canonical_bytes_from_json("ServiceContract", *text), *bytes);
  EXPECT_EQ(*compute_contract_id_from_json(*text),
            crypto::to_hex(compute_type_hash(*bytes)));
}

TEST(ContractJson, IdentityIgnoresOrderAndCaseButNotModeOrder) {
  const std::string base = *compute_contract_id_from_json(kContract);
  std::string reordered = kContract;
  reordered.replace(reordered.find("\"AA\""), 4, "\"aa\"");
  EXPECT_EQ(*compute_contract_id_from_json(reordered), base);
  std::string modes = kContract;
  // Serialization modes keep the order given, unlike methods and roles, so swapping them yields a
  // different id.
  modes.replace(modes.find(R"(["json", "native"])"), 18, R"(["native", "json"])");
  EXPECT_NE(*compute_contract_id_from_json(modes), base);
}

TEST(ContractJson, ReadingErrorsNameTheProblem) {
  // A missing key is reported where its object closes: column 14 is the final brace of the first
  // text. A number out of range is reported at its last digit, column 35.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"version": 1})", "missing key \"name\" at line 1, column 14"},
      {R"({"name": "x", "version": "1"})", "invalid type: expected an i32 integer, found a string at line 1, column 28"},
      {R"({"name": "x", "version": 1, "scoped": "global"})",
       "unknown variant \"global\", expected one of \"shared\", \"session\", \"stream\" at line 1, column 46"},
      {R"({"name": "x", "version": 3000000000})",
       "invalid value: integer 3000000000 is out of range for i32 at line 1, column 35"},
  };
  for (const auto& [json, message] : cases) {
    auto result = compute_contract_id_from_json(json);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), message);
  }
  // Type names match exactly, including case. The name is checked before the text is parsed, or
  // "not json" would give a syntax error instead.
  EXPECT_EQ(canonical_bytes_from_json("typedef", "not json").error().message(),
            "unknown type: typedef");
  EXPECT_EQ(canonical_bytes_to_json("Method", {}).error().message(), "unknown type: Method");
}

TEST(ContractJson, FieldDefaults) {
  const char* with_defaults = R"({"kind": "message", "package": "p", "name": "T", "fields": [
    {"name": "f", "type_kind": "ref", "type_primitive": "", "type_ref": "00ff",
     "self_ref_name": "", "optional": false, "ref_tracked": false, "container": "none",
     "container_key_kind": "primitive", "container_key_primitive": "", "container_key_ref": ""}]})";
  auto type_def = type_def_from_json(with_defaults);
  ASSERT_TRUE(type_def) << type_def.error().message();
  EXPECT_TRUE(type_def->fields[0].required);
  EXPECT_EQ(type_def->fields[0].id, 0);
  std::string with_id = with_defaults;
  // Replaces only the opening brace of the field object, which inserts an id in front of the name.
  with_id.replace(with_id.find("{\"name\": \"f\""), 1, "{\"id\": 44, ");
  // The id 44 leaves no trace in the bytes because encoding numbers the fields afresh.
  EXPECT_EQ(*canonical_bytes_from_json("TypeDef", with_id),
            *canonical_bytes_from_json("TypeDef", with_defaults));
}

TEST(ContractJson, MethodWithoutRequirementEndsWithNull) {
  const char* method = R"({"name": "m", "pattern": "unary", "request_type": "",
    "response_type": "", "idempotent": false, "default_timeout": 0.25})";
  auto bytes = canonical_bytes_from_json("MethodDef", method);
  ASSERT_TRUE(bytes);
  // The absent requirement is the last item of a method, so its marker is the last byte.
  EXPECT_EQ(bytes->back(), 0xFD);
  auto text = *canonical_bytes_to_json("MethodDef", *bytes);
  EXPECT_TRUE(text.ends_with(R"("default_timeout":0.25,"requires":null})")) << text;
}

}  // namespace
}  // namespace vorel::contract
