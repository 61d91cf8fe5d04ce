#include "platform/blobs/fetcher.h"

#include <utility>

namespace vorel::blobs {

Fetcher::Fetcher(BlobStore& store, const Hash& hash, RangeSet requested)
    : store_(store), hash_(hash), requested_(std::move(requested)) {}

template <typename T>
Result<T> Fetcher::failed(Error error) {
  state_ = State::kFailed;
  error_ = error;
  return fail(std::move(error));
}

Result<size_t> Fetcher::feed(std::span<const uint8_t> bytes) {
  size_t used = 0;
  if (state_ == State::kFailed) return fail(*error_);
  if (state_ == State::kHeader) {
    auto taken = header_decoder_.feed(bytes);
    if (!taken) return failed<size_t>(taken.error());
    used = *taken;
    if (!header_decoder_.done()) return used;
    if (auto started = start_stream(); !started) return fail(started.error());
  }
  if (state_ != State::kStream) return used;
  auto taken = decoder_->feed(bytes.subspan(used));
  if (!taken) return failed<size_t>(taken.error());
  if (decoder_->done()) state_ = State::kDone;
  return used + *taken;
}

Status Fetcher::start_stream() {
  header_ = header_decoder_.header();
  if (header_->status == ResponseStatus::kNotFound) {
    state_ = State::kNotFound;
    return {};
  }
  // What an honest sender may serve: the request, with anything past the end as the last group.
  const RangeSet allowed = served_ranges(requested_, RangeSet::all(), header_->size);
  if (!header_->ranges.subtract(allowed).empty()) {
    return failed<void>(Error::protocol("response serves groups that were not asked for"));
  }
  auto decoder = RangeDecoder::create(
      hash_, header_->size, header_->ranges,
      {[this](uint64_t slot, std::span<const uint8_t, kParentSize> node) {
         return store_parent(slot, node);
       },
       [this](uint64_t group, std::span<const uint8_t> bytes) {
         return store_group(group, bytes);
       }});
  if (!decoder) return failed<void>(decoder.error());
  decoder_.emplace(std::move(*decoder));
  state_ = decoder_->done() ? State::kDone : State::kStream;
  return {};
}

// Deferred to the first verified node, so that a response carrying nothing good leaves no
// trace of the blob, not even the sender's claimed size.
Status Fetcher::begin() {
  if (begun_) return {};
  if (auto begun = store_.begin_partial(hash_, header_->size); !begun) return begun;
  begun_ = true;
  return {};
}

Status Fetcher::store_parent(uint64_t slot, std::span<const uint8_t, kParentSize> node) {
  if (auto begun = begin(); !begun) return begun;
  return store_.put_parent(hash_, slot, node);
}

Status Fetcher::store_group(uint64_t group, std::span<const uint8_t> bytes) {
  if (auto begun = begin(); !begun) return begun;
  // The decoder verifies a group at the claimed last position against a CV that fixes its
  // length, so the claimed size is proven exactly when this holds.
  const bool last = group + 1 == group_count(header_->size);
  if (auto put = store_.put_group(hash_, group, bytes, last); !put) return put;
  bytes_stored_ += bytes.size();
  ++groups_stored_;
  return {};
}

Status Fetcher::finish() {
  switch (state_) {
    case State::kFailed:
      return fail(*error_);
    case State::kHeader:
      return failed<void>(Error::protocol("blob response ended inside its header"));
    case State::kStream:
      if (auto finished = decoder_->finish(); !finished) return failed<void>(finished.error());
      state_ = State::kDone;
      return {};
    case State::kNotFound:
    case State::kDone:
      return {};
  }
  return {};
}

}  // namespace vorel::blobs
