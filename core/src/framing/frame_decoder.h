// Frames out of a byte stream, without I/O: bytes are pushed in as they arrive and whole frames
// are taken out. A frame's buffer grows with the bytes that actually came, never with the length
// its prefix announces, so a peer that announces a large frame and sends nothing pins nothing.
//
// Bytes that are not a frame yet stay buffered in order; byte readers of the same stream take
// them from here first (`read_into`, `take_all`), so frame and byte reads can be mixed.
// Thread safety: none; the owner serialises access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "core/src/framing/frame.h"

namespace vorel::framing {

// An announced body length that breaks the rules.
struct FrameFault {
  enum class Kind { kZeroLength, kTooLarge };
  Kind kind;
  uint32_t length;  // as announced
  uint32_t cap;     // the effective cap: min(the reader's cap, MAX_FRAME_SIZE)
};

// Checks a body length against min(cap, MAX_FRAME_SIZE).
std::optional<FrameFault> check_body_length(uint32_t length, uint32_t cap);

class FrameDecoder {
 public:
  // A whole frame; nullopt while bytes are missing; a fault when the announced length breaks the
  // rules (nothing is taken then, so the fault is reported again on the next call).
  using Take = std::expected<std::optional<Frame>, FrameFault>;

  void push(std::span<const uint8_t> bytes);
  // Room for `n` bytes after those buffered, for a reader that copies straight into it; only
  // the first `commit(k)` of them count.
  std::span<uint8_t> prepare(size_t n);
  void commit(size_t n);
  // Puts bytes back in front of those buffered: later reads see them first.
  void push_front(std::span<const uint8_t> bytes);

  Take take(uint32_t cap);
  // Drops the length prefix of a frame that take() refused, as a reader that read the prefix
  // and found it wrong would have; the stream is not framed any more after it anyway.
  void drop_refused_prefix();
  // Bytes the next frame still needs: the rest of its length prefix while that is incomplete,
  // then the rest of its body; 0 when it is whole.
  size_t missing() const;
  // True while fewer than the 4 bytes of the length prefix are buffered.
  bool in_prefix() const { return buffered() < kLengthPrefixSize; }

  size_t buffered() const { return end_ - start_; }
  bool empty() const { return end_ == start_; }
  // Moves up to `out.size()` buffered bytes into `out`; returns how many.
  size_t read_into(std::span<uint8_t> out);
  std::vector<uint8_t> take_all();

 private:
  const uint8_t* front() const { return bytes_.data() + start_; }
  uint32_t announced_length() const;  // REQUIRES: !in_prefix()
  void drop_front(size_t n);

  std::vector<uint8_t> bytes_;  // [start_, end_) is buffered; the rest is spare capacity
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace vorel::framing
