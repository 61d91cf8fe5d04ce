// Keys, entries and stores for the document tests.
#pragma once

#include <random>
#include <string_view>
#include <vector>

#include "platform/docs/entry.h"
#include "platform/docs/memory_doc_store.h"

namespace vorel::docs::testing {

struct Writer {
  NamespaceSecret namespace_secret{};
  NamespaceId namespace_id{};
  AuthorSecret author_secret{};
  AuthorId author{};
};

// Deterministic keys: namespace `ns`, author `author`.
Writer writer(uint8_t ns, uint8_t author);

Bytes bytes(std::string_view text);

SignedEntry value(const Writer& w, std::string_view key, std::string_view content,
                  uint64_t timestamp);
SignedEntry value(const Writer& w, const Bytes& key, std::string_view content, uint64_t timestamp);
SignedEntry tombstone(const Writer& w, std::string_view prefix, uint64_t timestamp);

// Every entry of the namespace, in position order.
std::vector<SignedEntry> all_entries(DocStore& store, const NamespaceId& ns);

// `count` values with distinct random keys, spread over `writers`, signed.
std::vector<SignedEntry> random_values(const std::vector<Writer>& writers, size_t count,
                                       std::mt19937_64& rng);

// The same, without signatures: for entries every store of a test holds from the start, which
// are never verified, as no store verifies an entry it already holds.
std::vector<SignedEntry> unsigned_values(const std::vector<Writer>& writers, size_t count,
                                         std::mt19937_64& rng);

}  // namespace vorel::docs::testing
