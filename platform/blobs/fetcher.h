// The client's end of one blob response: fed the bytes in pieces, it reads the header, then
// verifies the stream against the hash it asked for and writes each parent and group into a
// store as soon as it verifies. Nothing unverified reaches the store, and whatever did stays
// there after an error, so the next provider is asked only for the rest.
//
// Responses to a hash sequence request follow each other on one stream: `feed` takes nothing
// past its own response, so the caller hands the remainder to the next fetcher.
//
// Single-threaded object; refers to itself from the decoder's callbacks, so it does not move.
// After an error every call returns that error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/base/error.h"
#include "platform/blobs/decode.h"
#include "platform/blobs/range_set.h"
#include "platform/blobs/store.h"
#include "platform/blobs/wire.h"

namespace vorel::blobs {

class Fetcher {
 public:
  enum class State { kHeader, kStream, kNotFound, kDone, kFailed };

  // `requested` is what the request asked for; the store must outlive the fetcher.
  Fetcher(BlobStore& store, const Hash& hash, RangeSet requested);
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  // Returns how many bytes it used: fewer than given once its response has ended. Errors
  // (kProtocol): a bad header, a served set beyond the request, a node that does not verify;
  // or the store's own failure.
  Result<size_t> feed(std::span<const uint8_t> bytes);
  // The stream has ended. Errors: the response stopped before its last node.
  Status finish();

  State state() const { return state_; }
  // Known once the header is read; the sender's word until the last group verifies.
  const std::optional<ResponseHeader>& header() const { return header_; }
  uint64_t bytes_stored() const { return bytes_stored_; }
  uint64_t groups_stored() const { return groups_stored_; }

 private:
  Status start_stream();
  Status store_parent(uint64_t slot, std::span<const uint8_t, kParentSize> node);
  Status store_group(uint64_t group, std::span<const uint8_t> bytes);
  Status begin();
  template <typename T>
  Result<T> failed(Error error);

  BlobStore& store_;
  Hash hash_;
  RangeSet requested_;
  State state_ = State::kHeader;
  ResponseHeaderDecoder header_decoder_;
  std::optional<ResponseHeader> header_;
  std::optional<RangeDecoder> decoder_;
  std::optional<Error> error_;
  bool begun_ = false;
  uint64_t bytes_stored_ = 0;
  uint64_t groups_stored_ = 0;
};

}  // namespace vorel::blobs
