/*
 * Converts capabilities to and from their record form and derives namespace ids from secrets.
 * Encoder and decoder share one schema, and the class's two record methods forward to the free
 * functions. Decoding checks the version, then the material's length, then the kind, and wipes its
 * working copies of the key on the way out.
 */
#include "core/src/namespace/namespace_capability.h"

#include <algorithm>

#include "core/src/fory/record.h"
#include "platform/crypto/ed25519.h"
#include "platform/crypto/wipe.h"

namespace vorel::namespace_capability {
namespace {

constexpr uint32_t kFieldVersion = 1, kFieldKind = 2, kFieldMaterial = 3;

// Registered once per process, apart from the envelope's; immutable afterwards.
const fory::RecordSchema& record_schema() {
  static const fory::RecordSchema schema("vorel.namespace", "NamespaceCapability",
                                         {{kFieldVersion, fory::kVarint32},
                                          {kFieldKind, fory::kVarint32},
                                          {kFieldMaterial, fory::kBinary}});
  return schema;
}

Error invalid(std::string message) { return Error::invalid_argument(std::move(message)); }

// A field that is absent or holds a type other than T gives the fallback, and the caller cannot
// tell which. A record without a kind thus decodes as 0, a read capability.
template <typename T>
T field_or(const std::map<uint32_t, fory::FieldValue>& fields, uint32_t id, T fallback) {
  auto it = fields.find(id);
  const T* value = it == fields.end() ? nullptr : std::get_if<T>(&it->second);
  return value ? *value : fallback;
}

}  // namespace

Result<Key> namespace_secret_id(std::span<const uint8_t> secret) {
  // The check must come first: the copy below writes as many bytes as the span holds into a
  // 32-byte array.
  if (secret.size() != 32) return fail(invalid("namespace secret must be 32 bytes"));
  crypto::Ed25519Secret seed;
  std::ranges::copy(secret, seed.begin());
  Key id = crypto::ed25519_public_from_secret(seed);
  crypto::wipe(seed);
  return id;
}

CoreNamespaceCapability::~CoreNamespaceCapability() { crypto::wipe(material_); }

Key CoreNamespaceCapability::namespace_id() const {
  if (kind_ == Kind::kRead) return material_;
  return crypto::ed25519_public_from_secret(material_);
}

std::vector<uint8_t> CoreNamespaceCapability::encode_fory() const {
  return encode_namespace_capability(*this);
}

Result<CoreNamespaceCapability> CoreNamespaceCapability::decode_fory(
    std::span<const uint8_t> data) {
  return decode_namespace_capability(data);
}

std::vector<uint8_t> encode_namespace_capability(const CoreNamespaceCapability& capability) {
  std::vector<uint8_t> out = fory::begin_record(record_schema());
  // Values go out in the schema's field order: a write capability gives 1, 1, then the secret
  // itself, so the result is as confidential as the capability. The decoder accepts version 1
  // only.
  fory::write_varint32(out, 1);
  fory::write_varint32(out, static_cast<int32_t>(capability.kind()));
  fory::write_binary(out, capability.material());
  return out;
}

Result<CoreNamespaceCapability> decode_namespace_capability(std::span<const uint8_t> data) {
  auto fields = fory::read_record(data, record_schema());
  if (!fields) {
    return fail(invalid("namespace capability Fory decode failed: " + fields.error().message()));
  }
  // Fields the sender left out take the record defaults: 0 and empty bytes.
  const int32_t version = field_or<int32_t>(*fields, kFieldVersion, 0);
  if (version != 1) {
    return fail(invalid("namespace capability version must be 1, got " + std::to_string(version)));
  }
  auto material = field_or<std::vector<uint8_t>>(*fields, kFieldMaterial, {});
  // The material may be a namespace secret: no copy of it outlives this function unwiped.
  if (auto it = fields->find(kFieldMaterial); it != fields->end()) {
    if (auto* bytes = std::get_if<std::vector<uint8_t>>(&it->second)) crypto::wipe(*bytes);
  }
  // Declared after the vector it refers to, so it is destroyed first and wipes the bytes while
  // they still exist, on each return below.
  struct WipeOnExit {
    std::vector<uint8_t>& bytes;
    ~WipeOnExit() { crypto::wipe(bytes); }
  } wipe_material{material};
  // A missing material arrives here as an empty vector and fails too; the copy into the fixed
  // array relies on this length.
  if (material.size() != 32) return fail(invalid("namespace capability material must be 32 bytes"));
  const int32_t kind = field_or<int32_t>(*fields, kFieldKind, 0);
  if (kind != 0 && kind != 1) {
    return fail(invalid("namespace capability kind must be 0(read) or 1(write), got " +
                        std::to_string(kind)));
  }
  Key key;
  std::ranges::copy(material, key.begin());
  auto capability =
      kind == 0 ? CoreNamespaceCapability::read(key) : CoreNamespaceCapability::write(key);
  // The capability holds its own copy by now, so clearing this one does not affect it.
  crypto::wipe(key);
  return capability;
}

}  // namespace vorel::namespace_capability
