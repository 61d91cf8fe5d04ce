/*
 * Builds, signs, checks and serialises document entries. One routine writes the fields for both
 * the signed message and the wire form, so the two differ just in the leading separator and the
 * trailing signatures. The signing paths validate their input and then meet in one helper that
 * signs the canonical bytes; verification rebuilds those bytes from the entry. Decoding only
 * parses, so a caller has to verify the result separately.
 */
#include "platform/docs/entry.h"

#include <algorithm>
#include <thread>

#include <string_view>

#include "platform/base/try.h"
#include "platform/crypto/blake3_hash.h"
#include "platform/docs/byte_io.h"

namespace vorel::docs {
namespace {

constexpr std::string_view kSeparator = "mesh-docs/entry/1";
static_assert(kSeparator.size() == kSeparatorSize);

// The field order and widths must match the reads in decode_entry. Changing them also changes each
// signature and item hash, since canonical_bytes uses this too. The 16-bit length covers keys up
// to kMaxKeySize (4096).
void put_body(const Entry& e, Bytes& out) {
  io::put_bytes(out, e.namespace_id);
  io::put_bytes(out, e.author);
  io::put_u16(out, static_cast<uint16_t>(e.key.size()));
  io::put_bytes(out, e.key);
  io::put_u64(out, e.timestamp);
  io::put_u64(out, e.content_length);
  io::put_bytes(out, e.content_hash);
}

// Comparing the two tests rejects both mismatches: length 0 with some other hash, and a non-zero
// length with the hash of empty content.
bool shape_ok(const Entry& e) {
  return e.key.size() <= kMaxKeySize &&
         (e.content_length == 0) == (e.content_hash == kEmptyContentHash);
}

SignedEntry signed_with(Entry entry, const WriteSigners& signers) {
  // Built before the entry is moved into the result, as both signatures cover these same bytes.
  const Bytes message = canonical_bytes(entry);
  SignedEntry out;
  out.namespace_signature = signers.namespace_key.sign(message);
  out.author_signature = signers.author_key.sign(message);
  out.entry = std::move(entry);
  return out;
}

}  // namespace

const Hash kEmptyContentHash = crypto::blake3({});

Bytes canonical_bytes(const Entry& entry) {
  Bytes out(kSeparator.begin(), kSeparator.end());
  // The 128 bytes taken off are the two 64-byte signatures, which the canonical form lacks. A
  // 10-byte key gives 17 + 242 - 128 + 10 = 141.
  out.reserve(kSeparatorSize + kMinWireEntrySize - 128 + entry.key.size());
  put_body(entry, out);
  return out;
}

Hash item_hash(const Entry& entry) { return crypto::blake3(canonical_bytes(entry)); }

Result<SignedEntry> sign_entry(Entry entry, const NamespaceSecret& namespace_secret,
                               const AuthorSecret& author_secret) {
  const WriteSigners signers(namespace_secret, author_secret);
  if (signers.namespace_key.public_key() != entry.namespace_id) {
    return fail(Error::invalid_argument("docs: the secret is not the namespace's"));
  }
  if (signers.author_key.public_key() != entry.author) {
    return fail(Error::invalid_argument("docs: the secret is not the author's"));
  }
  if (entry.key.size() > kMaxKeySize) return fail(Error::invalid_argument("docs: key too long"));
  // The key size has already passed, so a failure here can only mean that length and hash
  // disagree.
  if (!shape_ok(entry)) {
    return fail(Error::invalid_argument("docs: content length and hash disagree"));
  }
  return signed_with(std::move(entry), signers);
}

bool verify_entry(const SignedEntry& s) {
  // The cheap shape test comes first and spares a malformed entry the two signature checks.
  if (!shape_ok(s.entry)) return false;
  const Bytes message = canonical_bytes(s.entry);
  return crypto::ed25519_verify(s.entry.namespace_id, message, s.namespace_signature) &&
         crypto::ed25519_verify(s.entry.author, message, s.author_signature);
}

std::vector<bool> verify_entries(std::span<const SignedEntry> entries) {
  // Below this a thread costs more than the checks it takes over.
  constexpr size_t kPerThread = 64;
  // With 200 entries on 8 cores, 200 / 64 gives 3 threads and a share of 67: ranges 0-67, 67-134
  // and 134-200. The inner max is needed because hardware_concurrency may return 0.
  const size_t threads = std::clamp<size_t>(entries.size() / kPerThread, 1,
                                            std::max(1u, std::thread::hardware_concurrency()));
  std::vector<char> valid(entries.size(), 0);  // not vector<bool>: threads write side by side
  auto check = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) valid[i] = verify_entry(entries[i]) ? 1 : 0;
  };
  const size_t share = (entries.size() + threads - 1) / threads;
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; ++t) {
    helpers.emplace_back(check, t * share, std::min(entries.size(), (t + 1) * share));
  }
  // The calling thread takes the first share itself, so a small batch starts no thread. The joins
  // must come before `valid` is read.
  check(0, std::min(entries.size(), share));
  for (auto& helper : helpers) helper.join();
  return {valid.begin(), valid.end()};
}

namespace {

// Does not call shape_ok: both callers pass a length and hash that already agree.
Result<SignedEntry> make(const WriteSigners& signers, std::span<const uint8_t> key,
                         const Hash& hash, uint64_t length, uint64_t timestamp) {
  Entry e;
  e.namespace_id = signers.namespace_key.public_key();
  e.author = signers.author_key.public_key();
  e.key.assign(key.begin(), key.end());
  e.timestamp = timestamp;
  e.content_hash = hash;
  e.content_length = length;
  if (e.key.size() > kMaxKeySize) return fail(Error::invalid_argument("docs: key too long"));
  return signed_with(std::move(e), signers);
}

}  // namespace

Result<SignedEntry> make_value(const WriteSigners& signers, std::span<const uint8_t> key,
                               std::span<const uint8_t> content, uint64_t timestamp) {
  // Empty content would get length 0 and the empty hash, which is a tombstone and would delete the
  // keys under this one.
  if (content.empty()) return fail(Error::invalid_argument("empty value: use delete"));
  return make(signers, key, crypto::blake3(content), content.size(), timestamp);
}

Result<SignedEntry> make_tombstone(const WriteSigners& signers, std::span<const uint8_t> prefix,
                                   uint64_t timestamp) {
  return make(signers, prefix, kEmptyContentHash, 0, timestamp);
}

void encode_entry(const SignedEntry& s, Bytes& out) {
  put_body(s.entry, out);
  io::put_bytes(out, s.namespace_signature);
  io::put_bytes(out, s.author_signature);
}

Result<SignedEntry> decode_entry(std::span<const uint8_t>& in) {
  if (in.size() < kMinWireEntrySize) return fail(Error::protocol("docs: truncated entry"));
  io::Reader r(in);
  SignedEntry s;
  VOREL_TRY(s.entry.namespace_id, r.array<32>());
  VOREL_TRY(s.entry.author, r.array<32>());
  VOREL_TRY(uint16_t key_size, r.u16());
  // Checked before the key bytes are read, so an oversized length is refused without copying them.
  if (key_size > kMaxKeySize) return fail(Error::protocol("docs: key too long"));
  VOREL_TRY(s.entry.key, r.bytes(key_size));
  VOREL_TRY(s.entry.timestamp, r.u64());
  VOREL_TRY(s.entry.content_length, r.u64());
  VOREL_TRY(s.entry.content_hash, r.array<32>());
  VOREL_TRY(s.namespace_signature, r.array<64>());
  VOREL_TRY(s.author_signature, r.array<64>());
  in = r.rest();
  return s;
}

}  // namespace vorel::docs
