/*
 * Turns an enrollment credential, given as a struct or as JSON text, into the bytes to be signed.
 * JSON goes through two stages: read_credential picks the variant and checks that fields are there
 * and have the right JSON type, then the signing function of that variant checks their content,
 * such as key length, and lays out the bytes. Both variants share the reading of their common
 * fields, the hex decoding and the append helpers. The order of the append calls is the signed
 * format, so moving one changes the bytes.
 */
#include "core/src/signing/credential.h"

#include "core/src/json/fields.h"
#include "core/src/signing/string_map_reader.h"
#include "platform/base/try.h"
#include "platform/crypto/hex.h"

namespace vorel::signing {
namespace {

using Bytes = std::vector<uint8_t>;

// Decodes a 32-byte value given as hex; `name` labels the errors.
Result<Bytes> decode_key_hex(std::string_view hex, std::string_view name) {
  auto bytes = crypto::from_hex(hex);
  if (!bytes) {
    return fail(Error::invalid_argument("invalid hex in " + std::string(name) + ": " +
                                        bytes.error().message()));
  }
  // The length is checked after decoding, so the message counts bytes, not digits: 62 hex digits
  // give "got 31".
  if (bytes->size() != 32) {
    return fail(Error::invalid_argument(std::string(name) + " must be 32 bytes, got " +
                                        std::to_string(bytes->size())));
  }
  return std::move(*bytes);
}

void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
void append(Bytes& out, const Bytes& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
// Most significant byte first whatever the host's byte order: 258 becomes six zero bytes, then
// 0x01 and 0x02. The shift must be signed, since the loop ends when it reaches -8.
void append_u64_be(Bytes& out, uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// --- JSON ------------------------------------------------------------------------------------

struct CommonFields {
  std::string root_pubkey;
  uint64_t expires_at;
  StringMap attributes;
};

Result<std::string> required_string(const json::ObjectView& object, std::string_view key) {
  VOREL_TRY(const json::Value* value, object.required(key));
  return json::as_string(object.document(), *value);
}

// A key that may be absent or null.
Result<std::optional<std::string>> nullable_string(const json::ObjectView& object,
                                                   std::string_view key) {
  const json::Value* value = object.optional(key);
  if (value == nullptr || value->kind == json::Value::Kind::kNull) return std::nullopt;
  VOREL_TRY(std::string text, json::as_string(object.document(), *value));
  return text;
}

Result<CommonFields> read_common(const json::ObjectView& object) {
  CommonFields common;
  VOREL_TRY(common.root_pubkey, required_string(object, "root_pubkey"));
  VOREL_TRY(const json::Value* expires_at, object.required("expires_at"));
  VOREL_TRY(common.expires_at, json::as_u64(object.document(), *expires_at));
  VOREL_TRY(const json::Value* attributes, object.required("attributes"));
  VOREL_TRY(common.attributes, read_string_map(object.document(), *attributes));
  return common;
}

// A template because the two credential structs have these fields in common by name but no shared
// base.
template <typename Credential>
void take_common(Credential& credential, CommonFields&& common) {
  credential.root_pubkey = std::move(common.root_pubkey);
  credential.expires_at = common.expires_at;
  credential.attributes = std::move(common.attributes);
}

Result<CredentialData> read_credential(const json::Document& document) {
  VOREL_TRY(json::ObjectView object, json::as_object(document, document.root()));
  // The order matters: the index found here is compared with 0 below, and any other index is read
  // as a consumer.
  static constexpr std::string_view kKinds[] = {"producer", "consumer"};
  VOREL_TRY(const json::Value* kind, object.required("kind"));
  VOREL_TRY(size_t variant, json::as_variant(document, *kind, kKinds));
  if (variant == 0) {
    EnrollmentCredentialData producer;
    VOREL_TRY(producer.endpoint_id, required_string(object, "endpoint_id"));
    VOREL_TRY(CommonFields common, read_common(object));
    take_common(producer, std::move(common));
    return producer;
  }
  ConsumerEnrollmentCredentialData consumer;
  // Any string passes here; consumer_signing_bytes later decides whether the type is known.
  VOREL_TRY(consumer.credential_type, required_string(object, "credential_type"));
  VOREL_TRY(CommonFields common, read_common(object));
  take_common(consumer, std::move(common));
  VOREL_TRY(consumer.endpoint_id, nullable_string(object, "endpoint_id"));
  VOREL_TRY(consumer.nonce, nullable_string(object, "nonce"));
  return consumer;
}

}  // namespace

Result<Bytes> producer_signing_bytes(const EnrollmentCredentialData& credential) {
  VOREL_TRY(Bytes root, decode_key_hex(credential.root_pubkey, "root_pubkey"));
  Bytes out;
  append(out, credential.endpoint_id);
  append(out, root);
  append_u64_be(out, credential.expires_at);
  append(out, canonical_json(credential.attributes));
  return out;
}

// The shortest result is 45 bytes: type 1, endpoint marker 1, key 32, expiry 8, "{}" 2 and nonce
// marker 1. A nonce adds 32.
Result<Bytes> consumer_signing_bytes(const ConsumerEnrollmentCredentialData& credential) {
  uint8_t type_byte;
  if (credential.credential_type == "policy") {
    type_byte = 0x00;
  } else if (credential.credential_type == "ott") {
    type_byte = 0x01;
  } else {
    return fail(Error::invalid_argument("unknown credential_type: " + credential.credential_type));
  }
  VOREL_TRY(Bytes root, decode_key_hex(credential.root_pubkey, "root_pubkey"));
  // Braces make a vector holding type_byte itself; parentheses would take it as a length.
  Bytes out{type_byte};
  // The marker keeps an absent endpoint (0x00) distinct from an empty one (0x01 with no bytes
  // after it).
  out.push_back(credential.endpoint_id ? 0x01 : 0x00);
  if (credential.endpoint_id) append(out, *credential.endpoint_id);
  append(out, root);
  append_u64_be(out, credential.expires_at);
  append(out, canonical_json(credential.attributes));
  out.push_back(credential.nonce ? 0x01 : 0x00);
  if (credential.nonce) {
    // Decoded only now, so a bad root_pubkey is reported before a bad nonce; on failure the bytes
    // built so far are discarded.
    VOREL_TRY(Bytes nonce, decode_key_hex(*credential.nonce, "nonce"));
    append(out, nonce);
  }
  return out;
}

Result<Bytes> canonical_signing_bytes_from_json(std::string_view json_text) {
  // Gives malformed JSON and missing or mistyped fields the same prefix. Errors from the signing
  // functions below are returned without it, such as the one for an unknown credential_type.
  const auto parse_failed = [](const Error& error) {
    return fail(Error::invalid_argument("failed to parse credential JSON: " + error.message()));
  };
  auto document = json::Document::parse(json_text);
  if (!document) return parse_failed(document.error());
  auto credential = read_credential(*document);
  if (!credential) return parse_failed(credential.error());
  if (const auto* producer = std::get_if<EnrollmentCredentialData>(&*credential)) {
    return producer_signing_bytes(*producer);
  }
  return consumer_signing_bytes(std::get<ConsumerEnrollmentCredentialData>(*credential));
}

}  // namespace vorel::signing
