/*
 * Makes a self-signed TLS server certificate with a fresh P-256 key and writes both as PEM files.
 * Fields are set first, then the key, and signing comes last because the signature covers them
 * all. GnuTLS errors are reported as test failures without stopping the function.
 */
#include "tests/platform/relay/test_certificate.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

namespace vorel::testing {
namespace {

void check(int rc, const char* what) {
  if (rc < 0) ADD_FAILURE() << what << ": " << gnutls_strerror(rc);
}

void write_datum(const std::filesystem::path& path, const gnutls_datum_t& datum) {
  // The temporary stream closes at the end of this statement, so the file is complete on return.
  // The directory must already exist.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(datum.data), static_cast<std::streamsize>(datum.size));
}

}  // namespace

TestCertificate make_test_certificate(const std::filesystem::path& dir, const std::string& stem,
                                      const std::string& dns_name) {
  gnutls_x509_privkey_t key;
  gnutls_x509_crt_t crt;
  check(gnutls_x509_privkey_init(&key), "key init");
  check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                     GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
        "key generate");
  check(gnutls_x509_crt_init(&crt), "crt init");
  check(gnutls_x509_crt_set_version(crt, 3), "version");
  // The leading 1 keeps the serial positive and nonzero.
  const unsigned char serial[] = {0x01, static_cast<unsigned char>(stem.size())};
  check(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), "serial");
  const std::time_t now = std::time(nullptr);
  // Backdated by an hour to tolerate small clock differences.
  check(gnutls_x509_crt_set_activation_time(crt, now - 3600), "activation");
  check(gnutls_x509_crt_set_expiration_time(crt, now + 86400), "expiration");
  check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, dns_name.data(),
                                      dns_name.size()),
        "dn");
  check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, dns_name.data(),
                                             dns_name.size(), GNUTLS_FSAN_APPEND),
        "san dns");
  // Four raw bytes, not text, let clients connect by 127.0.0.1. Appending keeps the DNS name set
  // before.
  const unsigned char loopback[] = {127, 0, 0, 1};
  check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, loopback,
                                             sizeof loopback, GNUTLS_FSAN_APPEND),
        "san ip");
  // Marked as a CA with no path limit, so a client can load this certificate as its own trust
  // root.
  check(gnutls_x509_crt_set_basic_constraints(crt, 1, -1), "constraints");
  check(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_CERT_SIGN),
        "usage");
  check(gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0), "purpose");
  check(gnutls_x509_crt_set_key(crt, key), "set key");
  // Issuer and subject are the same certificate, so the subject name must be set by now.
  check(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), "sign");

  TestCertificate out{dir / (stem + ".crt"), dir / (stem + ".key")};
  gnutls_datum_t datum{};
  check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &datum), "export crt");
  write_datum(out.cert_file, datum);
  // The export allocates the buffer, so it is freed before datum is reused for the key.
  gnutls_free(datum.data);
  check(gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &datum), "export key");
  write_datum(out.key_file, datum);
  gnutls_free(datum.data);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return out;
}

}  // namespace vorel::testing
