// A self-signed certificate made on the fly for TLS tests, written as PEM files into a folder.
#pragma once

#include <filesystem>
#include <string>

namespace vorel::testing {

struct TestCertificate {
  std::filesystem::path cert_file;  // also the trust store that accepts it
  std::filesystem::path key_file;
};

// Valid now for `dns_name` and 127.0.0.1; the files are "<stem>.crt" and "<stem>.key" in `dir`.
TestCertificate make_test_certificate(const std::filesystem::path& dir, const std::string& stem,
                                      const std::string& dns_name);

}  // namespace vorel::testing
