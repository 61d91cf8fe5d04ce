// Length-prefixed messages out of a byte stream, without I/O: every protocol here (RPC frames,
// gossip frames, document sync frames) sends a 4-byte little-endian body length, never 0, then
// the body. Bytes are pushed in as they arrive and whole bodies are taken out; each protocol
// keeps its own cap and turns a refused length into its own error.
//
// The buffer grows with the bytes that actually came, never with the length a prefix announces,
// so a peer that announces a large body and sends nothing pins nothing. Bytes that are not a
// whole message yet stay buffered in order; byte readers of the same stream may take them from
// here first (`read_into`, `take_all`).
//
// A large body is gathered in pieces of its own as it comes. `take_gathered` hands the pieces
// over as they are; `take` joins them once into the vector it hands over: no regrowth of one
// buffer, and no copy out of it afterwards.
// Thread safety: none; the owner serialises access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/base/byte_block.h"
#include "platform/base/expected_compat.h"
#include "platform/base/gathered_bytes.h"

namespace vorel::length_prefixed {

inline constexpr size_t kPrefixSize = 4;

uint32_t read_length(std::span<const uint8_t, kPrefixSize> prefix);
void put_length(std::span<uint8_t, kPrefixSize> out, uint32_t length);

// An announced body length that breaks the rule: 0, or over the reader's cap.
struct LengthFault {
  enum class Kind { kZero, kOverCap };
  Kind kind;
  uint32_t length;  // as announced
  uint32_t cap;
};

std::optional<LengthFault> check_length(uint32_t length, uint32_t cap);

// A whole body taken out of a buffer: its first byte (every protocol here puts a flags or type
// byte there) and the rest, owned.
struct Body {
  uint8_t first;
  std::vector<uint8_t> rest;
  size_t consumed;  // prefix and body: the bytes of the stream the message occupied
};

// As Body, with the rest as it was gathered.
struct GatheredBody {
  uint8_t first;
  GatheredBytes rest;
  size_t consumed;
};

class Buffer {
 public:
  // The next whole body (valid until the next call that changes the buffer); nullopt while
  // bytes are missing; a fault when the announced length breaks the rule, and then nothing is
  // taken, so the fault is reported again on the next call.
  using Next = std::expected<std::optional<std::span<const uint8_t>>, LengthFault>;

  void push(std::span<const uint8_t> bytes);
  // Bytes of a large body still to come, which `adopt` takes without a copy; 0 when the next
  // bytes are not part of a large body.
  size_t adoptable();
  // Takes `block` over as the next piece of the large body being gathered. REQUIRES:
  // 0 < block.size <= adoptable().
  void adopt(ByteBlock block);
  // Room for `n` bytes after those buffered, for a reader that copies straight into it; only
  // the first `commit(k)` of them count.
  std::span<uint8_t> prepare(size_t n);
  void commit(size_t n);
  // Puts bytes back in front of those buffered: later reads see them first.
  void push_front(std::span<const uint8_t> bytes);

  Next next(uint32_t cap);
  // As next(), taking the body out as a Body.
  std::expected<std::optional<Body>, LengthFault> take(uint32_t cap);
  // As take(), leaving a large body in the pieces it was gathered in.
  std::expected<std::optional<GatheredBody>, LengthFault> take_gathered(uint32_t cap);
  // Drops the length prefix of a message that next() refused, as a reader that read the prefix
  // and found it wrong would have.
  void drop_refused_prefix();
  // Bytes the next message still needs: the rest of its prefix while that is incomplete, then
  // the rest of its body; 0 when it is whole.
  size_t missing() const;
  bool in_prefix() const { return !large_ && buffered() < kPrefixSize; }

  size_t buffered() const { return gathered() + (end_ - start_); }
  bool empty() const { return buffered() == 0; }
  // Moves up to `out.size()` buffered bytes into `out`; returns how many.
  size_t read_into(std::span<uint8_t> out);
  std::vector<uint8_t> take_all();

 private:
  // The large body at the front, gathered piece by piece; its prefix is gone from `bytes_`.
  using Piece = ByteBlock;
  struct Large {
    uint32_t length;  // as announced
    std::vector<Piece> pieces;
    size_t have = 0;  // body bytes gathered
  };

  size_t contiguous() const { return end_ - start_; }
  // Bytes of the front message held by `large_`, its prefix counted.
  size_t gathered() const { return large_ ? kPrefixSize + large_->have : 0; }
  // Starts gathering the front message apart when it is large and incomplete.
  void gather_if_large();
  // Room for `n` more bytes of the gathered body (REQUIRES: n <= what it still needs).
  std::span<uint8_t> piece_room(size_t n);
  std::span<uint8_t> prepare_contiguous(size_t n);
  // Puts a gathered body back in front of `bytes_`, as one run of bytes again.
  void flatten();
  // Reuses the buffer from its start once nothing is buffered, and gives back a large one.
  void release_if_large();
  const uint8_t* front() const { return bytes_.data() + start_; }
  uint32_t announced_length() const;  // REQUIRES: !in_prefix()
  void drop_front(size_t n);

  std::vector<uint8_t> bytes_;  // [start_, end_) is buffered; the rest is spare capacity
  size_t start_ = 0;
  size_t end_ = 0;
  std::optional<Large> large_;  // bytes before those of `bytes_` when set
};

}  // namespace vorel::length_prefixed
