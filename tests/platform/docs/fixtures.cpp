/*
 * Produces repeatable keys and ready-made entries for the document tests. A Writer carries both
 * secrets with the ids derived from them, and the value and tombstone helpers pass those secrets
 * to the library's own constructors. The two bulk generators share one template and differ only in
 * the callback that turns random parts into an entry.
 */
#include "tests/platform/docs/fixtures.h"

#include <gtest/gtest.h>

#include "platform/crypto/blake3_hash.h"

namespace vorel::docs::testing {

// Setting the top bit keeps author secrets apart from namespace secrets for ns below 0x80:
// writer(1, 1) fills one with 0x01 and the other with 0x81. Author numbers should stay below 0x80
// too, since 1 and 0x81 give the same key.
Writer writer(uint8_t ns, uint8_t author) {
  Writer w;
  w.namespace_secret.fill(ns);
  w.namespace_id = crypto::ed25519_public_from_secret(w.namespace_secret);
  w.author_secret.fill(static_cast<uint8_t>(0x80 | author));
  w.author = crypto::ed25519_public_from_secret(w.author_secret);
  return w;
}

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Callers must pass what make_value accepts: content that is not empty and a key of at most
// kMaxKeySize bytes.
SignedEntry value(const Writer& w, const Bytes& key, std::string_view content, uint64_t timestamp) {
  auto e = make_value({w.namespace_secret, w.author_secret}, key, bytes(content), timestamp);
  EXPECT_TRUE(e.has_value());
  return *e;
}

SignedEntry value(const Writer& w, std::string_view key, std::string_view content,
                  uint64_t timestamp) {
  return value(w, bytes(key), content, timestamp);
}

SignedEntry tombstone(const Writer& w, std::string_view prefix, uint64_t timestamp) {
  auto e = make_tombstone({w.namespace_secret, w.author_secret}, bytes(prefix), timestamp);
  EXPECT_TRUE(e.has_value());
  return *e;
}

// The range runs from the default position to infinity, covering the whole namespace. A failed
// read is recorded and gives an empty list.
std::vector<SignedEntry> all_entries(DocStore& store, const NamespaceId& ns) {
  auto all = store.range_entries(ns, Position{}, Bound::infinity());
  EXPECT_TRUE(all.has_value());
  return all ? *all : std::vector<SignedEntry>{};
}

namespace {

// The writers list must not be empty, as its size is the divisor. Keys are 12 random bytes, so
// duplicates are merely very improbable and are not checked for. Timestamps run from 1 to 1000000.
template <typename Make>
std::vector<SignedEntry> values(const std::vector<Writer>& writers, size_t count,
                                std::mt19937_64& rng, Make make) {
  std::vector<SignedEntry> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    Bytes key(12);
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    const Writer& w = writers[rng() % writers.size()];
    out.push_back(make(w, key, "content " + std::to_string(rng()), 1 + rng() % 1000000));
  }
  return out;
}

}  // namespace

std::vector<SignedEntry> random_values(const std::vector<Writer>& writers, size_t count,
                                       std::mt19937_64& rng) {
  return values(writers, count, rng,
                [](const Writer& w, const Bytes& key, const std::string& content,
                   uint64_t timestamp) { return value(w, key, content, timestamp); });
}

std::vector<SignedEntry> unsigned_values(const std::vector<Writer>& writers, size_t count,
                                         std::mt19937_64& rng) {
  return values(
      writers, count, rng,
      [](const Writer& w, const Bytes& key, const std::string& content, uint64_t timestamp) {
        // Built by hand to skip the cost of signing; size and hash still match the content, and
        // both signatures stay zero.
        Entry e{w.namespace_id, w.author, key, timestamp, {}, content.size()};
        e.content_hash = crypto::blake3(bytes(content));
        return SignedEntry{std::move(e), {}, {}};
      });
}

}  // namespace vorel::docs::testing
