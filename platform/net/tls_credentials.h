// An endpoint's TLS credentials: its Ed25519 key as a raw public key (RFC 7250), built in memory
// once per endpoint and shared by all its connections. Free of GnuTLS's headers, so that code
// which only passes credentials around does not compile them.
// Thread safety: immutable after creation.
#pragma once

#include <memory>

#include "platform/base/error.h"
#include "platform/net/identity.h"

struct gnutls_certificate_credentials_st;
struct gnutls_priority_st;

namespace vorel::net::detail {

class TlsCredentials {
 public:
  static Result<std::shared_ptr<TlsCredentials>> create(const Identity& identity);
  ~TlsCredentials();
  TlsCredentials(const TlsCredentials&) = delete;
  TlsCredentials& operator=(const TlsCredentials&) = delete;
  gnutls_certificate_credentials_st* get() const { return cred_; }
  // Parsed once and shared by every session (each holds a reference): parsing it per session
  // cost every connection several KiB for as long as it lived.
  gnutls_priority_st* priority() const { return priority_; }

 private:
  TlsCredentials() = default;
  gnutls_certificate_credentials_st* cred_ = nullptr;
  gnutls_priority_st* priority_ = nullptr;
};

}  // namespace vorel::net::detail
