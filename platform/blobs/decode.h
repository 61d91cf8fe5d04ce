// Reads the stream `encode_ranges` writes, knowing only the blob's hash, and hands out nothing
// it has not verified: each parent is checked against the CV its own parent vouched for, each
// group against its CV, before the caller hears of it. Fed in pieces of any size; holds one
// group and one expected CV per tree level, whatever the blob's size.
//
// The sender's size decides the tree's shape, so it is believed only once the last group,
// whose length it also fixes, has verified: until then `verified_size()` is empty. A parent's
// CV says nothing of where it sits, so under a false size a genuine parent can verify at the
// wrong slot; parents are therefore handed out only when a group below them verifies, whose
// CV does fix its place. A store thus never holds a parent that no verified group stands on.
// The empty blob is verified too, so that an empty stream cannot pass under any other hash.
//
// Single-threaded object. After an error every call returns that error.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/blobs/range_set.h"
#include "platform/blobs/tree.h"

namespace vorel::blobs {

struct DecodeEvents {
  // The parent node of outboard slot `slot`, verified, just before the first group below it.
  // May be empty.
  std::function<Status(uint64_t slot, std::span<const uint8_t, kParentSize> node)> parent;
  // Group `group`, verified; the bytes are only valid during the call. May be empty.
  std::function<Status(uint64_t group, std::span<const uint8_t> bytes)> group;
};

class RangeDecoder {
 public:
  // `claimed_size` is the sender's word for the blob's size; `ranges` the set it sends.
  static Result<RangeDecoder> create(const Hash& root, uint64_t claimed_size, RangeSet ranges,
                                     DecodeEvents events);

  // Takes bytes of the stream and returns how many it used: fewer than given once the stream is
  // complete, since whatever follows belongs to someone else.
  Result<size_t> feed(std::span<const uint8_t> bytes);
  // The stream has ended: fails unless every expected node arrived and verified.
  Status finish();

  bool done() const { return pending_.empty() && !error_; }
  std::optional<uint64_t> verified_size() const {
    return size_verified_ ? std::optional(size_) : std::nullopt;
  }

 private:
  struct Node {
    uint64_t start;
    uint64_t count;  // groups under the node; 1 is a group itself
    Hash expected;
    bool root;
  };

  RangeDecoder(const Hash& root, uint64_t size, RangeSet ranges, DecodeEvents events);

  uint64_t needed() const;
  Status advance();
  Status take_parent(const Node& node);
  Status take_group(const Node& node);
  Status failed(Error error);

  uint64_t size_;
  RangeSet ranges_;
  DecodeEvents events_;
  std::vector<Node> pending_;  // top is next in the stream; right siblings below
  // Parents read since the last group: all lie on the path to the next one.
  std::vector<std::pair<uint64_t, std::array<uint8_t, kParentSize>>> unconfirmed_;
  std::vector<uint8_t> buffer_;
  size_t buffered_ = 0;
  bool size_verified_ = false;
  std::optional<Error> error_;
};

}  // namespace vorel::blobs
