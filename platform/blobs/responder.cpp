/*
 * Produces a response on demand as a small state machine. next first drains the encoder of the
 * current blob; when that runs dry it asks next_answer which blob follows, and start_answer writes
 * that blob's header and sets up a new encoder. A plain blob request yields one answer, a hash
 * sequence its own answer and then those of next_child. respond drives the machine and passes the
 * pieces to a writer.
 */
#include "platform/blobs/responder.h"

#include <string>

#include "platform/blobs/hash_seq.h"

namespace vorel::blobs {
namespace {

void append_header(const ResponseHeader& header, std::vector<uint8_t>& out) {
  // Only a size above kMaxBlobSize fails to encode, and stores hold none.
  auto bytes = encode_response_header(header);
  if (bytes) out.insert(out.end(), bytes->begin(), bytes->end());
}

}  // namespace

Responder::Responder(Request request, const BlobStore& store)
    : request_(std::move(request)), store_(store) {}

// `target` counts what `out` already holds. True means call again, even if nothing turns out to be
// left; false can come with bytes just appended, which the caller still has to send.
Result<bool> Responder::next(std::vector<uint8_t>& out, size_t target) {
  while (out.size() < target) {
    if (encoder_) {
      auto more = encoder_->next(out);
      if (!more) return fail(more.error());
      if (*more) continue;
      encoder_.reset();
    }
    auto answer = next_answer();
    if (!answer) return fail(answer.error());
    if (!*answer) return false;
    start_answer(**answer, out);
  }
  return true;
}

void Responder::start_answer(const Answer& answer, std::vector<uint8_t>& out) {
  const BlobStatus status =
      answer.hash ? store_.status(*answer.hash) : BlobStatus{BlobState::kNotFound, {}, false};
  // A blob the store knows without any size is also answered "not found", as the header has to
  // state a size.
  if (status.state == BlobState::kNotFound || !status.size) {
    append_header({ResponseStatus::kNotFound, 0, {}}, out);
    return;
  }
  const uint64_t size = *status.size;
  RangeSet served = served_ranges(answer.ranges, store_.present_groups(*answer.hash), size);
  // The header goes out before the encoder takes over `served`, so the client is told the very
  // ranges that the encoder then works from.
  append_header({ResponseStatus::kOk, size, served}, out);
  encoder_.emplace(size, std::move(served), store_.reader(*answer.hash));
}

Result<std::optional<Responder::Answer>> Responder::next_answer() {
  if (const auto* blob = std::get_if<GetBlob>(&request_)) {
    if (own_answered_) return std::optional<Answer>();
    own_answered_ = true;
    return std::optional(Answer{blob->hash, blob->ranges});
  }
  const auto& sequence = std::get<GetHashSeq>(request_);
  if (own_answered_) return next_child();
  own_answered_ = true;
  const BlobStatus status = store_.status(sequence.hash);
  // If the sequence is absent or has no size, children_ stays 0 and the response ends after its
  // "not found" header.
  if (status.state != BlobState::kNotFound && status.size) {
    // Checked before the first byte goes out, so a refused request leaves no half answer.
    const uint64_t size = *status.size;
    if (size % sizeof(Hash) != 0) {
      return fail(Error::protocol("hash sequence of " + std::to_string(size) +
                                  " bytes is not a whole number of hashes"));
    }
    if (size / sizeof(Hash) > kMaxChildren) {
      return fail(Error::protocol("hash sequence with more than 2^20 children"));
    }
    children_ = size / sizeof(Hash);
    // Taken once: a group of the sequence stored later in this response does not count, and its
    // children are still answered "not found".
    sequence_groups_ = store_.present_groups(sequence.hash);
  }
  return std::optional(Answer{sequence.hash, sequence.ranges});
}

Result<std::optional<Responder::Answer>> Responder::next_child() {
  const auto& sequence = std::get<GetHashSeq>(request_);
  uint64_t index = 0;
  RangeSet ranges;
  // next_child_ moves on before the hash is looked up, so a child that cannot be named still uses
  // up its turn. With 3 children and listed indices 0, 2, 7, two are answered and 7 ends the
  // response.
  if (sequence.mode == ChildMode::kAll && next_child_ < children_) {
    index = next_child_++;
    ranges = RangeSet::all();
  } else if (sequence.mode == ChildMode::kListed && next_child_ < sequence.children.size() &&
             sequence.children[next_child_].index < children_) {  // indices increase
    index = sequence.children[next_child_].index;
    ranges = sequence.children[next_child_++].ranges;
  } else {
    return std::optional<Answer>();
  }
  const uint64_t offset = index * sizeof(Hash);
  // Looking up one group is enough as long as kGroupSize is a multiple of the hash size, so that
  // no hash straddles two groups.
  if (!sequence_groups_.contains(offset / kGroupSize)) {
    return std::optional(Answer{std::nullopt, {}});
  }
  Hash hash;
  if (auto read = store_.read_data(sequence.hash, offset, hash); !read) return fail(read.error());
  return std::optional(Answer{hash, std::move(ranges)});
}

Status respond(const Request& request, const BlobStore& store, const StreamWriter& write) {
  Responder responder(request, store);
  std::vector<uint8_t> piece;
  for (;;) {
    piece.clear();
    auto more = responder.next(piece, 4 * kGroupSize);
    if (!more) return fail(more.error());
    // The last call may add nothing, and an empty piece is not written. Pieces written before an
    // error stay written.
    if (!piece.empty()) {
      if (auto written = write(piece); !written) return written;
    }
    if (!*more) return {};
  }
}

}  // namespace vorel::blobs
