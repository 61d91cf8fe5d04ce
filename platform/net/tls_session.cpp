/*
 * Builds the TLS side of a QUIC connection on GnuTLS and decides whether the peer's key is
 * acceptable. `create` turns an identity into credentials and a parsed priority; `make_session`
 * attaches both to a new session and registers `verify_peer`. During the handshake that callback
 * reaches the connection's `PeerVerification` through the `SessionLink` stored as the session
 * pointer, and leaves the peer's key or the refusal text there. The credentials must outlive each
 * session made from them, because GnuTLS keeps only a pointer to them.
 */
#include "platform/net/tls_session.h"

#include <gnutls/abstract.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <cstring>

namespace vorel::net::detail {
namespace {

// QUIC forbids the middlebox-compatibility ChangeCipherSpec, hence %DISABLE_TLS13_COMPAT_MODE.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:%DISABLE_TLS13_COMPAT_MODE:"
    "+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK";

// An Ed25519 SubjectPublicKeyInfo is this 12-byte prefix followed by the 32-byte key.
constexpr uint8_t kEd25519SpkiPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                          0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

// Returns an id only for an entry of exactly 44 bytes: the 12-byte prefix and the 32-byte key. The
// key is copied out because the entry belongs to the session.
std::optional<EndpointId> peer_key(gnutls_session_t session) {
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (certs == nullptr || count == 0) return std::nullopt;
  // For a raw key the entry is a bare SubjectPublicKeyInfo; for other certificate types the same
  // bytes would have another structure, so the type is settled before parsing.
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
    return std::nullopt;
  }
  const gnutls_datum_t& spki = certs[0];
  if (spki.size != sizeof kEd25519SpkiPrefix + 32 ||
      std::memcmp(spki.data, kEd25519SpkiPrefix, sizeof kEd25519SpkiPrefix) != 0) {
    return std::nullopt;
  }
  EndpointId id;
  std::memcpy(id.data(), spki.data + sizeof kEd25519SpkiPrefix, id.size());
  return id;
}

// GnuTLS continues the handshake on 0 and aborts it on anything else. With `expected` empty, a
// well-formed Ed25519 key is accepted and merely recorded.
int verify_peer(gnutls_session_t session) {
  auto* link = static_cast<SessionLink*>(gnutls_session_get_ptr(session));
  PeerVerification* verification = link == nullptr ? nullptr : link->verification;
  if (verification == nullptr) return -1;
  auto key = peer_key(session);
  if (!key) {
    verification->failure = "peer presented no Ed25519 raw public key";
    return -1;
  }
  // Recorded before the comparison, so `peer` is also set after a mismatch. A set `peer` therefore
  // does not by itself mean that the peer was accepted.
  verification->peer = key;
  if (verification->expected &&
      sodium_memcmp(verification->expected->data(), key->data(), key->size()) != 0) {
    verification->failure = "peer identity mismatch: expected " + to_hex(*verification->expected) +
                            ", got " + to_hex(*key);
    return -1;
  }
  return 0;
}

Error gnutls_error(const char* what, int code) {
  return Error::internal(std::string(what) + ": " + gnutls_strerror(code));
}

}  // namespace

// Either pointer may still be null, since `create` drops a half-built object when one of its early
// steps fails.
TlsCredentials::~TlsCredentials() {
  if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
  if (priority_ != nullptr) gnutls_priority_deinit(priority_);
}

Result<std::shared_ptr<TlsCredentials>> TlsCredentials::create(const Identity& identity) {
  std::shared_ptr<TlsCredentials> result(new TlsCredentials());
  int rv = gnutls_certificate_allocate_credentials(&result->cred_);
  if (rv < 0) return fail(gnutls_error("allocating TLS credentials", rv));
  if ((rv = gnutls_priority_init(&result->priority_, kPriority, nullptr)) < 0) {
    return fail(gnutls_error("parsing TLS priority", rv));
  }

  // Both start null so that `cleanup`, which captures them by reference, releases just what has
  // been created by the time it runs.
  gnutls_privkey_t priv = nullptr;
  gnutls_pubkey_t pub = nullptr;
  auto* pcert = static_cast<gnutls_pcert_st*>(gnutls_malloc(sizeof(gnutls_pcert_st)));
  gnutls_datum_t x{const_cast<uint8_t*>(identity.public_key.data()), 32};
  gnutls_datum_t k{const_cast<uint8_t*>(identity.secret.data()), 32};
  auto cleanup = [&] {
    if (priv) gnutls_privkey_deinit(priv);
    if (pub) gnutls_pubkey_deinit(pub);
    gnutls_free(pcert);
  };
  if (pcert == nullptr) {
    cleanup();
    return fail(Error::internal("out of memory for TLS credentials"));
  }
  // The chain stops at the first failure, leaving that step's code in `rv`. Ed25519 has a single
  // public coordinate, hence the null between `x` and `k`.
  if ((rv = gnutls_privkey_init(&priv)) < 0 ||
      (rv = gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k)) < 0 ||
      (rv = gnutls_pubkey_init(&pub)) < 0 ||
      (rv = gnutls_pubkey_import_privkey(pub, priv, 0, 0)) < 0 ||
      (rv = gnutls_pcert_import_rawpk(pcert, pub, 0)) < 0) {
    cleanup();
    return fail(gnutls_error("importing the endpoint key", rv));
  }
  // Without this, a failure below would free the public key twice: in `gnutls_pcert_deinit` and
  // again in `cleanup`.
  pub = nullptr;  // owned by pcert now
  rv = gnutls_certificate_set_key(result->cred_, nullptr, 0, pcert, 1, priv);
  if (rv < 0) {
    // The contents go first, then `cleanup` frees the struct that held them, along with the
    // private key.
    gnutls_pcert_deinit(pcert);
    cleanup();
    return fail(gnutls_error("installing the endpoint key", rv));
  }
  // The credentials own the key and the certificate's contents from here on; they copied the
  // entry itself, whose shell is still ours.
  gnutls_free(pcert);
  return result;
}

Result<gnutls_session_t> make_session(bool server, const TlsCredentials& credentials,
                                      const std::vector<std::vector<uint8_t>>& alpns,
                                      SessionLink* link) {
  // QUIC has no EndOfEarlyData message, hence that flag; raw public keys are negotiated only when
  // enabled here as well as in the priority string.
  gnutls_session_t session = nullptr;
  unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK |
                   GNUTLS_NO_END_OF_EARLY_DATA;
  int rv = gnutls_init(&session, flags);
  if (rv < 0) return fail(gnutls_error("creating TLS session", rv));
  // From here on the session exists, so each error path must go through this to release it.
  auto fail_with = [&](const char* what, int code) {
    gnutls_deinit(session);
    return fail(gnutls_error(what, code));
  };
  if ((rv = gnutls_priority_set(session, credentials.priority())) < 0) {
    return fail_with("setting TLS priority", rv);
  }
  rv = server ? ngtcp2_crypto_gnutls_configure_server_session(session)
              : ngtcp2_crypto_gnutls_configure_client_session(session);
  // The helper's result is not a GnuTLS error code, so a generic one supplies the text.
  if (rv != 0) return fail_with("configuring QUIC TLS session", GNUTLS_E_INTERNAL_ERROR);
  if ((rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials.get())) < 0) {
    return fail_with("setting TLS credentials", rv);
  }
  // A server does not ask for a client certificate by default; requiring one makes the
  // authentication mutual.
  if (server) gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
  std::vector<gnutls_datum_t> protocols;
  for (const auto& alpn : alpns) {
    protocols.push_back({const_cast<uint8_t*>(alpn.data()), unsigned(alpn.size())});
  }
  // With an empty list ALPN stays off. Otherwise it is mandatory, and a handshake without a common
  // protocol fails.
  if (!protocols.empty() &&
      (rv = gnutls_alpn_set_protocols(session, protocols.data(), unsigned(protocols.size()),
                                      GNUTLS_ALPN_MANDATORY)) < 0) {
    return fail_with("setting ALPN", rv);
  }
  gnutls_session_set_ptr(session, link);
  gnutls_session_set_verify_function(session, verify_peer);
  return session;
}

std::vector<uint8_t> negotiated_alpn(gnutls_session_t session) {
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session, &selected) < 0) return {};
  return {selected.data, selected.data + selected.size};
}

}  // namespace vorel::net::detail
