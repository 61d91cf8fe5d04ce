// Namespace capabilities: the right to read (holding the namespace id) or to write (holding the
// namespace secret) one replicated document namespace, and their published cross-language record
// form "vorel.namespace.NamespaceCapability" (fields v, kind, material with ids 1 to 3).
//
// The namespace id of a secret is the Ed25519 public key whose 32-byte seed is the secret.
// Capabilities are immutable values; all functions are pure and may run on any thread. Errors
// are kInvalidArgument with the messages listed per function.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/base/error.h"

namespace vorel::namespace_capability {

using Key = std::array<uint8_t, 32>;

// Errors: "namespace secret must be 32 bytes".
[[nodiscard]] Result<Key> namespace_secret_id(std::span<const uint8_t> secret);

class CoreNamespaceCapability {
 public:
  enum class Kind : uint8_t { kRead = 0, kWrite = 1 };

  static CoreNamespaceCapability read(const Key& namespace_id) { return {Kind::kRead, namespace_id}; }
  static CoreNamespaceCapability write(const Key& namespace_secret) {
    return {Kind::kWrite, namespace_secret};
  }

  Kind kind() const { return kind_; }
  // The namespace id for read, the namespace secret for write.
  const Key& material() const { return material_; }
  // Derived from the secret on every call for write; the material for read.
  Key namespace_id() const;

  std::vector<uint8_t> encode_fory() const;
  [[nodiscard]] static Result<CoreNamespaceCapability> decode_fory(std::span<const uint8_t> data);

  bool operator==(const CoreNamespaceCapability&) const = default;

  // Every copy wipes its material when it goes: for write it is the namespace secret.
  CoreNamespaceCapability(const CoreNamespaceCapability&) = default;
  CoreNamespaceCapability& operator=(const CoreNamespaceCapability&) = default;
  ~CoreNamespaceCapability();

 private:
  CoreNamespaceCapability(Kind kind, const Key& material) : kind_(kind), material_(material) {}
  Kind kind_;
  Key material_;
};

std::vector<uint8_t> encode_namespace_capability(const CoreNamespaceCapability& capability);

// Errors, in order: "namespace capability Fory decode failed: {error}", "namespace capability
// version must be 1, got {v}", "namespace capability material must be 32 bytes", "namespace
// capability kind must be 0(read) or 1(write), got {kind}".
[[nodiscard]] Result<CoreNamespaceCapability> decode_namespace_capability(
    std::span<const uint8_t> data);

}  // namespace vorel::namespace_capability
