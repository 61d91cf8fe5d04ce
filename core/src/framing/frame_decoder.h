// RPC frames out of a byte stream, without I/O: the shared length-prefixed buffer, with the RPC
// frame's cap (min of the reader's cap and MAX_FRAME_SIZE) and its flags byte. Bytes that are
// not a frame yet stay buffered in order; byte readers of the same stream take them from here
// first (`read_into`, `take_all`), so frame and byte reads can be mixed.
// Thread safety: none; the owner serialises access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "core/src/framing/frame.h"
#include "platform/base/length_prefixed.h"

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

// A frame whose payload stays in the pieces it was gathered in (see GatheredBytes).
struct GatheredFrame {
  GatheredBytes payload;
  uint8_t flags;
  size_t consumed;
};
// The one form as the other: joining the pieces, or taking a whole payload as one piece.
Frame joined(GatheredFrame frame);
GatheredFrame gathered(Frame frame);

class FrameDecoder {
 public:
  // A whole frame; nullopt while bytes are missing; a fault when the announced length breaks the
  // rules (nothing is taken then, so the fault is reported again on the next call).
  using Take = std::expected<std::optional<Frame>, FrameFault>;
  using TakeGathered = std::expected<std::optional<GatheredFrame>, FrameFault>;

  void push(std::span<const uint8_t> bytes) { buffer_.push(bytes); }
  // Room for `n` bytes after those buffered, for a reader that copies straight into it; only
  // the first `commit(k)` of them count.
  std::span<uint8_t> prepare(size_t n) { return buffer_.prepare(n); }
  void commit(size_t n) { buffer_.commit(n); }
  // Bytes of a large payload still to come, which `adopt` takes as they are; 0 otherwise.
  size_t adoptable() { return buffer_.adoptable(); }
  // REQUIRES: 0 < block.size <= adoptable().
  void adopt(ByteBlock block) { buffer_.adopt(std::move(block)); }
  // Puts bytes back in front of those buffered: later reads see them first.
  void push_front(std::span<const uint8_t> bytes) { buffer_.push_front(bytes); }

  Take take(uint32_t cap);
  // As take(), leaving a large payload in its pieces.
  TakeGathered take_gathered(uint32_t cap);
  // Drops the length prefix of a frame that take() refused, as a reader that read the prefix
  // and found it wrong would have; the stream is not framed any more after it anyway.
  void drop_refused_prefix() { buffer_.drop_refused_prefix(); }
  // Bytes the next frame still needs: the rest of its length prefix while that is incomplete,
  // then the rest of its body; 0 when it is whole.
  size_t missing() const { return buffer_.missing(); }
  // True while fewer than the 4 bytes of the length prefix are buffered.
  bool in_prefix() const { return buffer_.in_prefix(); }

  size_t buffered() const { return buffer_.buffered(); }
  bool empty() const { return buffer_.empty(); }
  // Moves up to `out.size()` buffered bytes into `out`; returns how many.
  size_t read_into(std::span<uint8_t> out) { return buffer_.read_into(out); }
  std::vector<uint8_t> take_all() { return buffer_.take_all(); }

 private:
  length_prefixed::Buffer buffer_;
};

}  // namespace vorel::framing
