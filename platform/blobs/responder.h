// The server's end of one request: reads what the request names from a store and produces the
// responses (wire.h), in request order, a piece at a time so that a transport can wait for
// flow control between pieces without the response ever being held whole.
//
// A hash sequence's children are named by the groups of the sequence the store holds; a child
// whose hash lies in an absent group is answered "not found", like a child the store lacks, so
// that every requested child still gets exactly one response and the client can tell them apart
// by position. Listed children past the sequence's end get no response: the sequence's own size
// tells the client where the children stop.
//
// Sans-IO; single-threaded object reading a thread-safe store, which must outlive it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/base/error.h"
#include "platform/blobs/encode.h"
#include "platform/blobs/range_set.h"
#include "platform/blobs/store.h"
#include "platform/blobs/wire.h"

namespace vorel::blobs {

class Responder {
 public:
  Responder(Request request, const BlobStore& store);

  // Appends the next part of the response to `out`, stopping once `out` holds `target` bytes or
  // more (a group may overshoot it); false once the response is complete. Errors: the store's;
  // for a hash sequence (kProtocol) a length that is not a whole number of hashes or more than
  // kMaxChildren, refused before anything is produced.
  Result<bool> next(std::vector<uint8_t>& out, size_t target);

 private:
  // One blob to answer; no hash stands for a child whose hash we do not hold.
  struct Answer {
    std::optional<Hash> hash;
    RangeSet ranges;
  };

  Result<std::optional<Answer>> next_answer();
  Result<std::optional<Answer>> next_child();
  void start_answer(const Answer& answer, std::vector<uint8_t>& out);

  Request request_;
  const BlobStore& store_;
  bool own_answered_ = false;
  uint64_t children_ = 0;   // in the sequence, once its own answer started
  size_t next_child_ = 0;   // an index (all children) or a position in the listed ones
  RangeSet sequence_groups_;
  std::optional<RangeEncoder> encoder_;
};

// The whole response through `write`. Errors: as Responder::next, and the writer's.
Status respond(const Request& request, const BlobStore& store, const StreamWriter& write);

}  // namespace vorel::blobs
