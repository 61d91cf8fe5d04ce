// TLS 1.3 inside QUIC with mutual authentication by raw Ed25519 public keys (RFC 7250).
// Net-private: includes GnuTLS and ngtcp2's crypto helper; nothing outside platform/net sees it.
//
// Each connection gets a `gnutls_session_t` from `make_session`, on the endpoint's
// `TlsCredentials`. The dialler's verify callback compares the peer's key with the endpoint id it
// asked for; the acceptor records the dialler's key. GnuTLS runs the callback after
// CertificateVerify, so the peer has proven it holds the key.
// Thread safety: credentials are immutable after creation; a session belongs to one connection.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/net/identity.h"
#include "platform/net/tls_credentials.h"

namespace vorel::net::detail {

// What the verify callback learns; lives in the connection, reached through the session pointer.
struct PeerVerification {
  std::optional<EndpointId> expected;        // dialler: the id it asked for
  std::optional<EndpointId> peer;            // the peer's key, once seen
  std::string failure;                       // why verification refused the peer
};

// The session's user pointer. ngtcp2's crypto helper requires it to point at a conn_ref, so the
// conn_ref comes first in this plain struct.
struct SessionLink {
  ngtcp2_crypto_conn_ref conn_ref;
  PeerVerification* verification;
};

// Creates a client (dialler) or server session configured for QUIC. `alpns` is the offered
// (client) or accepted (server) list. `link` must outlive the session.
[[nodiscard]] Result<gnutls_session_t> make_session(bool server, const TlsCredentials& credentials,
                                                    const std::vector<std::vector<uint8_t>>& alpns,
                                                    SessionLink* link);

// The ALPN the handshake selected (empty before it completes).
std::vector<uint8_t> negotiated_alpn(gnutls_session_t session);

}  // namespace vorel::net::detail
