#include "platform/blobs/responder.h"

#include <algorithm>
#include <optional>
#include <string>

#include "platform/blobs/hash_seq.h"

namespace vorel::blobs {
namespace {

Status write_header(const ResponseHeader& header, const StreamWriter& write) {
  auto bytes = encode_response_header(header);
  if (!bytes) return fail(bytes.error());
  return write(*bytes);
}

// Child `index`'s hash, if the store holds the group it lies in.
Result<std::optional<Hash>> child_hash(const BlobStore& store, const Hash& sequence,
                                       const RangeSet& present, uint64_t index) {
  const uint64_t offset = index * sizeof(Hash);
  if (!present.contains(offset / kGroupSize)) return std::optional<Hash>();
  Hash hash;
  if (auto read = store.read_data(sequence, offset, hash); !read) return fail(read.error());
  return std::optional(hash);
}

Status respond_children(const GetHashSeq& request, const BlobStore& store, uint64_t children,
                        const StreamWriter& write) {
  const RangeSet present = store.present_groups(request.hash);
  auto answer = [&](uint64_t index, const RangeSet& ranges) -> Status {
    auto hash = child_hash(store, request.hash, present, index);
    if (!hash) return fail(hash.error());
    if (!*hash) return write_header({ResponseStatus::kNotFound, 0, {}}, write);
    return respond_blob(**hash, ranges, store, write);
  };
  if (request.mode == ChildMode::kAll) {
    for (uint64_t index = 0; index < children; ++index) {
      if (auto done = answer(index, RangeSet::all()); !done) return done;
    }
  } else if (request.mode == ChildMode::kListed) {
    for (const auto& child : request.children) {
      if (child.index >= children) break;  // indices increase
      if (auto done = answer(child.index, child.ranges); !done) return done;
    }
  }
  return {};
}

}  // namespace

Status respond_blob(const Hash& hash, const RangeSet& requested, const BlobStore& store,
                    const StreamWriter& write) {
  const BlobStatus status = store.status(hash);
  if (status.state == BlobState::kNotFound || !status.size) {
    return write_header({ResponseStatus::kNotFound, 0, {}}, write);
  }
  const uint64_t size = *status.size;
  RangeSet served = served_ranges(requested, store.present_groups(hash), size);
  if (auto header = write_header({ResponseStatus::kOk, size, served}, write); !header) {
    return header;
  }
  return encode_ranges(size, served, store.reader(hash), write);
}

Status respond(const Request& request, const BlobStore& store, const StreamWriter& write) {
  if (const auto* blob = std::get_if<GetBlob>(&request)) {
    return respond_blob(blob->hash, blob->ranges, store, write);
  }
  const auto& sequence = std::get<GetHashSeq>(request);
  const BlobStatus status = store.status(sequence.hash);
  if (status.state == BlobState::kNotFound || !status.size) {
    return respond_blob(sequence.hash, sequence.ranges, store, write);
  }
  // Checked before the first byte goes out, so a refused request leaves no half answer.
  const uint64_t size = *status.size;
  if (size % sizeof(Hash) != 0) {
    return fail(Error::protocol("hash sequence of " + std::to_string(size) +
                                " bytes is not a whole number of hashes"));
  }
  const uint64_t children = size / sizeof(Hash);
  if (children > kMaxChildren) {
    return fail(Error::protocol("hash sequence with more than 2^20 children"));
  }
  if (auto own = respond_blob(sequence.hash, sequence.ranges, store, write); !own) return own;
  return respond_children(sequence, store, children, write);
}

}  // namespace vorel::blobs
