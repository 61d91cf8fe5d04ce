// Credential records and their signing bytes: the fixed byte strings that producer and consumer
// enrollment credentials are signed over, so that any implementation rebuilds exactly the bytes
// that were signed.
//
// Pure functions; any thread. All errors are kInvalidArgument.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/signing/canonical_json.h"
#include "platform/base/error.h"

namespace vorel::signing {

struct EnrollmentCredentialData {  // "kind": "producer"
  std::string endpoint_id;  // written as given, not parsed
  std::string root_pubkey;  // 64 hex digits
  uint64_t expires_at = 0;
  StringMap attributes;
};

struct ConsumerEnrollmentCredentialData {  // "kind": "consumer"
  std::string credential_type;  // "policy" or "ott"
  std::string root_pubkey;      // 64 hex digits
  uint64_t expires_at = 0;
  StringMap attributes;
  std::optional<std::string> endpoint_id;  // present even when empty
  std::optional<std::string> nonce;        // 64 hex digits
};

using CredentialData = std::variant<EnrollmentCredentialData, ConsumerEnrollmentCredentialData>;

// endpoint_id bytes | root_pubkey (32) | expires_at (u64 BE) | canonical_json(attributes).
// Errors: "invalid hex in root_pubkey: ..." or "root_pubkey must be 32 bytes, got N".
[[nodiscard]] Result<std::vector<uint8_t>> producer_signing_bytes(
    const EnrollmentCredentialData& credential);

// type byte | endpoint marker [+ bytes] | root_pubkey | expires_at | attributes JSON |
// nonce marker [+ 32 bytes]. Errors, in this order: "unknown credential_type: X", the
// root_pubkey errors, "invalid hex in nonce: ..." or "nonce must be 32 bytes, got N".
[[nodiscard]] Result<std::vector<uint8_t>> consumer_signing_bytes(
    const ConsumerEnrollmentCredentialData& credential);

// Parses the credential JSON (the variant chosen by its "kind" key) and returns its signing
// bytes. Parse errors read "failed to parse credential JSON: {reader's message}".
[[nodiscard]] Result<std::vector<uint8_t>> canonical_signing_bytes_from_json(
    std::string_view json_text);

}  // namespace vorel::signing
