// Entries of a replicated document: who wrote which key when, and the hash and length of the
// content (the content itself travels separately).
//
// A document is a namespace key pair: its secret seed is the capability to write, its public key
// (the namespace id) the capability to read. Every entry carries two signatures over its
// canonical bytes: the namespace's, proving the writer could write, and the author's, naming who
// did. An entry with content length 0 is a tombstone; it carries the hash of empty content and
// deletes its author's entries under its key as a prefix.
//
//   canonical: "mesh-docs/entry/1" | namespace[32] | author[32] | u16 key length | key |
//              u64 timestamp (µs) | u64 content length | content hash[32]       (big-endian)
//   wire:      canonical without its 17-byte separator | namespace sig[64] | author sig[64]
//   item hash: BLAKE3(canonical)
//
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/base/error.h"
#include "platform/crypto/ed25519.h"

namespace vorel::docs {

using Bytes = std::vector<uint8_t>;
using Hash = std::array<uint8_t, 32>;
using NamespaceId = crypto::Ed25519Public;
using NamespaceSecret = crypto::Ed25519Secret;
using AuthorId = crypto::Ed25519Public;
using AuthorSecret = crypto::Ed25519Secret;
using Signature = crypto::Ed25519Signature;

inline constexpr size_t kMaxKeySize = 4096;
inline constexpr size_t kSeparatorSize = 17;
// Namespace, author, key length, timestamp, content length, content hash, two signatures.
inline constexpr size_t kMinWireEntrySize = 32 + 32 + 2 + 8 + 8 + 32 + 64 + 64;

// BLAKE3 of no bytes: the content hash every tombstone carries.
extern const Hash kEmptyContentHash;

struct Entry {
  NamespaceId namespace_id{};
  AuthorId author{};
  Bytes key;
  uint64_t timestamp = 0;
  Hash content_hash{};
  uint64_t content_length = 0;

  bool is_tombstone() const { return content_length == 0; }
  bool operator==(const Entry&) const = default;
};

struct SignedEntry {
  Entry entry;
  Signature namespace_signature{};
  Signature author_signature{};

  bool operator==(const SignedEntry&) const = default;
};

Bytes canonical_bytes(const Entry& entry);
Hash item_hash(const Entry& entry);

// Errors (kInvalidArgument): a secret that is not the one of the entry's namespace or author, a
// key over kMaxKeySize, or a content length and hash that disagree about being a tombstone.
Result<SignedEntry> sign_entry(Entry entry, const NamespaceSecret& namespace_secret,
                               const AuthorSecret& author_secret);

// Both signatures, the key size, and length 0 exactly when the hash is of empty content.
bool verify_entry(const SignedEntry& signed_entry);
// verify_entry of each, spread over the processor's cores when there are many.
std::vector<bool> verify_entries(std::span<const SignedEntry> entries);

// The two keys that sign a write, each expanded once (see crypto::Ed25519SigningKey): made
// before a writer takes the store's lock, they leave only the two signatures to do under it.
struct WriteSigners {
  WriteSigners(const NamespaceSecret& namespace_secret, const AuthorSecret& author_secret)
      : namespace_key(namespace_secret), author_key(author_secret) {}

  crypto::Ed25519SigningKey namespace_key;
  crypto::Ed25519SigningKey author_key;
};

// A value write. Empty content is refused: removing a key is a tombstone, never an empty value.
Result<SignedEntry> make_value(const WriteSigners& signers, std::span<const uint8_t> key,
                               std::span<const uint8_t> content, uint64_t timestamp);

// A delete of every entry of this author under `prefix` older than `timestamp`.
Result<SignedEntry> make_tombstone(const WriteSigners& signers, std::span<const uint8_t> prefix,
                                   uint64_t timestamp);

void encode_entry(const SignedEntry& signed_entry, Bytes& out);

// Reads one entry from the front of `in` and advances past it. Errors (kProtocol): truncation,
// a key over kMaxKeySize. Signatures are not checked here.
Result<SignedEntry> decode_entry(std::span<const uint8_t>& in);

}  // namespace vorel::docs
