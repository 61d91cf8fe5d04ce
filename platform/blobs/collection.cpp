/*
 * Packs named hashes into a names blob and a hash sequence, and takes the two apart again.
 * Building writes the names first, because the hash of the finished names blob leads the sequence.
 * Parsing goes the other way: it checks the names blob against that hash, then the count against
 * the sequence, and then walks the names with a span that shrinks as fields are consumed.
 */
#include "platform/blobs/collection.h"

#include <cstdint>
#include <limits>

#include "platform/blobs/hash_seq.h"
#include "platform/blobs/outboard.h"
#include "platform/blobs/utf8.h"

namespace vorel::blobs {
namespace {

// Least significant byte first, whatever the host's byte order: 258 becomes 02 01 00 00.
void put_u32(std::vector<uint8_t>& out, uint32_t value) {
  for (unsigned i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Moves `in` past the field on success; with fewer than 4 bytes left, both arguments stay
// untouched.
bool get_u32(std::span<const uint8_t>& in, uint32_t& value) {
  if (in.size() < 4) return false;
  value = 0;
  for (unsigned i = 0; i < 4; ++i) value |= uint32_t{in[i]} << (8 * i);
  in = in.subspan(4);
  return true;
}

}  // namespace

Result<CollectionBlobs> build_collection(std::span<const CollectionEntry> entries) {
  // Equality is refused too, because the names blob takes one element: n entries make n + 1
  // hashes.
  if (entries.size() >= kMaxChildren) {
    return fail(Error::invalid_argument("collection of " + std::to_string(entries.size()) +
                                        " entries exceeds the sequence limit"));
  }
  CollectionBlobs out;
  put_u32(out.names, static_cast<uint32_t>(entries.size()));
  for (const CollectionEntry& entry : entries) {
    // Must come before the cast to uint32_t below, which would silently cut a longer length.
    if (entry.name.size() > std::numeric_limits<uint32_t>::max()) {
      return fail(Error::invalid_argument("collection entry name too long"));
    }
    if (!is_valid_utf8(entry.name)) {
      return fail(Error::invalid_argument("collection entry name is not valid UTF-8"));
    }
    put_u32(out.names, static_cast<uint32_t>(entry.name.size()));
    out.names.insert(out.names.end(), entry.name.begin(), entry.name.end());
  }
  std::vector<Hash> hashes;
  hashes.reserve(entries.size() + 1);
  // The names blob must be complete here, since any byte appended later would change its root.
  hashes.push_back(build_tree(out.names).root);
  for (const CollectionEntry& entry : entries) hashes.push_back(entry.hash);
  auto sequence = encode_hash_seq(hashes);
  if (!sequence) return fail(sequence.error());
  out.hash_seq = std::move(*sequence);
  return out;
}

Result<std::vector<CollectionEntry>> parse_collection(std::span<const Hash> sequence,
                                                      std::span<const uint8_t> names) {
  if (sequence.empty()) return fail(Error::protocol("collection sequence has no names blob"));
  // Checked before any field is read, so the later errors concern content the sequence really
  // committed to.
  if (build_tree(names).root != sequence.front()) {
    return fail(Error::protocol("collection names blob does not match its hash"));
  }
  std::span<const uint8_t> in = names;
  uint32_t count = 0;
  if (!get_u32(in, count)) return fail(Error::protocol("collection names blob truncated"));
  // The sequence is already in memory, so agreeing with it bounds what the count may size.
  if (count != sequence.size() - 1) {
    return fail(Error::protocol("collection names " + std::to_string(count) + " entries, its " +
                                "sequence " + std::to_string(sequence.size() - 1)));
  }
  std::vector<CollectionEntry> entries;
  entries.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t length = 0;
    // get_u32 has already moved `in` past the length field, so the comparison is with the bytes
    // that follow it: a length of 5 with 3 bytes left is refused before the name is read.
    if (!get_u32(in, length) || length > in.size()) {
      return fail(Error::protocol("collection name " + std::to_string(i) +
                                  " runs past the names blob"));
    }
    std::string name(reinterpret_cast<const char*>(in.data()), length);
    in = in.subspan(length);
    if (!is_valid_utf8(name)) {
      return fail(Error::protocol("collection name " + std::to_string(i) + " is not UTF-8"));
    }
    // Element 0 is the names blob, so name i pairs with element i + 1; the count check above keeps
    // that index in range.
    entries.push_back({std::move(name), sequence[i + 1]});
  }
  if (!in.empty()) return fail(Error::protocol("bytes after the last collection name"));
  return entries;
}

}  // namespace vorel::blobs
