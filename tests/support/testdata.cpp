/*
 * Reads JSON vectors from a directory fixed at build time unless an environment variable overrides
 * it, and decodes their hex fields.
 */
#include "tests/support/testdata.h"

#include <cstdlib>
#include <fstream>

#include "platform/crypto/hex.h"

namespace vorel::testing {

std::optional<nlohmann::json> load_testdata(const std::string& name) {
  const char* override_dir = std::getenv("VOREL_TESTDATA_DIR");
  const std::string dir = override_dir != nullptr ? override_dir : VOREL_TESTDATA_DIR;
  std::ifstream file(dir + "/" + name);
  if (!file) return std::nullopt;
  // Malformed JSON throws here; only a file that cannot be opened gives nullopt.
  return nlohmann::json::parse(file);
}

std::vector<uint8_t> hex_bytes(const std::string& hex) {
  auto bytes = crypto::from_hex(hex);
  if (!bytes) std::abort();
  return *bytes;
}

}  // namespace vorel::testing
