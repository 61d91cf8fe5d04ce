// The messages of the blob transfer protocol. One bidirectional stream per request: the client
// writes a request and finishes; the server answers each blob it names, in request order, with a
// response header followed by the verified stream of the ranges the header announces (encode.h).
// Integers are little-endian; varints are LEB128 (varint.h).
//
//   request:  u8 kind
//             kind 0, one blob:       hash[32] RangeSet
//             kind 1, hash sequence:  hash[32] RangeSet u8 mode
//                                     mode 0: the sequence blob only
//                                     mode 1: then every child, whole
//                                     mode 2: then varint k, k x (varint index delta, RangeSet)
//   response header: u8 status; status 0 (ok): u64 size, RangeSet sent; status 1 (not found):
//                    nothing else, and nothing follows for that blob
//
// Pure functions and a single-threaded decoder value. Decoding errors are kProtocol, encoding
// errors kInvalidArgument.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/error.h"
#include "platform/blobs/hash_seq.h"
#include "platform/blobs/range_set.h"
#include "platform/blobs/tree.h"
#include "platform/blobs/varint.h"

namespace vorel::blobs {

inline constexpr std::string_view kBlobsAlpn = "mesh-blobs/1";
// A server reads the whole request before answering, so it must be small enough to buffer.
inline constexpr size_t kMaxRequestSize = 64 * 1024;

struct GetBlob {
  Hash hash{};
  RangeSet ranges;

  bool operator==(const GetBlob&) const = default;
};

enum class ChildMode : uint8_t { kNone = 0, kAll = 1, kListed = 2 };

struct ChildRanges {
  uint64_t index = 0;  // into the sequence; strictly increasing within a request
  RangeSet ranges;

  bool operator==(const ChildRanges&) const = default;
};

struct GetHashSeq {
  Hash hash{};
  RangeSet ranges;  // of the sequence blob itself
  ChildMode mode = ChildMode::kNone;
  std::vector<ChildRanges> children;  // only with kListed

  bool operator==(const GetHashSeq&) const = default;
};

using Request = std::variant<GetBlob, GetHashSeq>;

// Errors: children with a mode other than kListed, child indices not strictly increasing or not
// below 2^20, more than 2^20 children, an encoding over kMaxRequestSize.
[[nodiscard]] Result<std::vector<uint8_t>> encode_request(const Request& request);

// `data` is the whole request as the client finished it. Errors: over kMaxRequestSize, unknown
// kind or mode, truncation, bad range sets, a child index repeated or not below 2^20, more than
// 2^20 children, bytes after the request.
[[nodiscard]] Result<Request> decode_request(std::span<const uint8_t> data);

enum class ResponseStatus : uint8_t { kOk = 0, kNotFound = 1 };

struct ResponseHeader {
  ResponseStatus status = ResponseStatus::kOk;
  uint64_t size = 0;  // the sender's best knowledge; unverified until the last group checks
  RangeSet ranges;    // the groups whose stream follows

  bool operator==(const ResponseHeader&) const = default;
};

// Errors: a size above kMaxBlobSize, ranges beyond the size's last group.
[[nodiscard]] Result<std::vector<uint8_t>> encode_response_header(const ResponseHeader& header);

// Reads a response header from the front of a stream delivered in pieces. It never takes a byte
// past the header's end: those start the range stream and belong to its decoder.
class ResponseHeaderDecoder {
 public:
  // Consumes bytes from the front of `in` and returns how many it used: all of them while the
  // header is incomplete, fewer once it ends. Errors: unknown status, a size above
  // kMaxBlobSize, bad range sets or ranges beyond the size's last group. After an error or once
  // done it takes nothing more.
  [[nodiscard]] Result<size_t> feed(std::span<const uint8_t> in);

  bool done() const { return state_ == State::kDone; }
  // REQUIRES: done().
  const ResponseHeader& header() const { return header_; }

 private:
  enum class State { kStatus, kSize, kCount, kBoundaries, kDone, kFailed };

  Result<State> take(uint8_t byte);
  Result<State> finish();

  State state_ = State::kStatus;
  ResponseHeader header_;
  unsigned size_bytes_ = 0;
  VarintReader varint_;
  uint64_t count_ = 0;
  std::vector<uint64_t> boundaries_;
};

// The groups a server sends for a request: the requested ranges that it holds. Asking for
// anything past the end stands for the last group, so a client that does not know the size can
// still learn it, with a proof, from the tail.
RangeSet served_ranges(const RangeSet& requested, const RangeSet& held, uint64_t size);

}  // namespace vorel::blobs
