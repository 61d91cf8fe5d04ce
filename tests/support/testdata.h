// Access to the shared test vectors, which live beside the repository rather than in it.
// Tests that need a file call `load_testdata` and skip when it is absent.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorel::testing {

// The parsed JSON file `name` of the vector directory, or nullopt when it is not there.
std::optional<nlohmann::json> load_testdata(const std::string& name);

// Decodes lower-case hex from a vector file; aborts the test binary on malformed input.
std::vector<uint8_t> hex_bytes(const std::string& hex);

}  // namespace vorel::testing

// Skips the current test when the vector file is missing.
#define VOREL_LOAD_TESTDATA_OR_SKIP(var, name)                        \
  auto var##_loaded = ::vorel::testing::load_testdata(name);          \
  if (!var##_loaded) GTEST_SKIP() << "test vectors not found: " << name; \
  const nlohmann::json& var = *var##_loaded
