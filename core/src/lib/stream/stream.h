// The core's stream halves: shared handles over the transport's send and receive halves, each
// serialised by a one-permit lock so that tasks sharing a half never interleave within one call.
//
// `CoreRecvStream` reads frames through a frame decoder that also keeps the bytes read from the
// stream but not yet consumed (part of a frame, or a frame the reactor put back); every read
// takes those first.
// Thread safety: any thread; copies share one half.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/framing/frame.h"
#include "core/src/framing/frame_decoder.h"
#include "core/src/framing/frame_errors.h"
#include "platform/base/error.h"
#include "platform/net/connection.h"
#include "platform/runtime/task.h"

namespace vorel::stream {

class CoreSendStream {
 public:
  explicit CoreSendStream(net::SendStream stream);

  // Writes every byte, holding the lock for the whole call. Cancellation: partial.
  runtime::Task<Status> write_all(std::span<const uint8_t> data);
  // As write_all, taking the bytes over so that they need not be copied again.
  runtime::Task<Status> write_owned(SharedBytes data);
  runtime::Task<Status> finish();
  // As write_all (then finish, when `then_finish`) when that needs no wait: the half is free
  // and every byte fits the send buffer. nullopt when it would wait; nothing was written then.
  std::optional<Status> try_write_all(std::span<const uint8_t> data, bool then_finish = false);
  // As try_write_all for the bytes of `parts` one after the other, all or none.
  std::optional<Status> try_write_all(std::initializer_list<std::span<const uint8_t>> parts,
                                      bool then_finish = false);
  // `head`, `body` taken over and `tail`, as net::SendStream's form of the same name, when the
  // half is free; nullopt when it would wait (`body` is left as it was then).
  std::optional<Status> try_write_all(std::span<const uint8_t> head, SharedBytes& body,
                                      std::span<const uint8_t> tail, bool then_finish);
  // Abandons the send side with `code` at once, without the lock: the caller makes sure no
  // write is in flight (the reactor stops its writer first).
  Status reset(uint64_t code);
  // Completes with the peer's stop code, or nullopt when the stream ended without a stop;
  // holds the lock while waiting.
  runtime::Task<Result<std::optional<uint64_t>>> stopped();
  runtime::Task<Status> set_priority(int32_t priority);
  runtime::Task<Result<int32_t>> priority();

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

// Why a frame read ended without a frame. `malformed`: the frame's announced length broke the
// rules and nothing of it was taken; `error` is worded for the reader. Otherwise the stream
// failed or ended: `error` is the stream's failure ("stream ended with {} bytes remaining" at an
// end), and `in_prefix` tells whether the frame's length prefix was still incomplete then.
struct FrameReadError {
  Error error;
  bool malformed = false;
  bool in_prefix = false;
};
using FrameResult = std::expected<framing::Frame, FrameReadError>;

class CoreRecvStream {
 public:
  explicit CoreRecvStream(net::RecvStream stream);

  // Fills `buf` completely: buffered bytes first, then the stream. Errors: "stream ended with {}
  // bytes remaining" at a premature end; the stream's own error otherwise.
  // Cancellation: partial (bytes copied into `buf` are lost to later readers).
  runtime::Task<Status> read_exact_into(std::span<uint8_t> buf);
  runtime::Task<Result<std::vector<uint8_t>>> read_exact(size_t n);
  // Up to `max_len` bytes: buffered ones when there are any, else one chunk of the stream;
  // nullopt at the end of the stream.
  runtime::Task<Result<std::optional<std::vector<uint8_t>>>> read(size_t max_len);
  // The buffered bytes as a prefix, then the rest of the stream, at most `max_size` bytes in all.
  runtime::Task<Result<std::vector<uint8_t>>> read_to_end(size_t max_size);

  // Reads one frame whose body is at most min(cap, MAX_FRAME_SIZE), taking from the stream no
  // more than the frame still needs. The bytes of a frame read in part stay buffered here for
  // the next reader, also when the read is cancelled. Cancellation: total.
  runtime::Task<FrameResult> read_frame(uint32_t cap, framing::FrameReader reader);
  // read_frame as the reactor reads: (payload, flags), worded as a capped reader. A length out of
  // range is consumed with its prefix, as by any reader that read it.
  runtime::Task<Result<std::pair<std::vector<uint8_t>, uint8_t>>> read_one_frame_capped(
      uint32_t cap);
  // Takes `count` whole frames, each body within min(cap, MAX_FRAME_SIZE), when every byte of
  // them is already received and the half is free; nullopt (nothing taken) otherwise, also for
  // a length out of range (read_frame reports those).
  std::optional<std::vector<framing::Frame>> try_read_frames(size_t count, uint32_t cap);

  // One step of read_frame for callers that are not coroutines: the frame (a large payload left
  // in its pieces); NeedBytes (wait with
  // `when_readable`); or GiveUp when read_frame must take over: the half is busy, the length is
  // out of range, or the stream can bring no more (read_frame reports what is wrong).
  struct NeedBytes {};
  struct GiveUp {};
  using FramePoll = std::variant<framing::GatheredFrame, NeedBytes, GiveUp>;
  FramePoll poll_frame(uint32_t cap);
  // Runs `on_change` once, on a runtime thread, when the stream has bytes to read or can bring
  // no more.
  void when_readable(std::function<void()> on_change);

  // Gives bytes back: later readers see them first.
  runtime::Task<void> set_pending(std::vector<uint8_t> bytes);
  // Asks the peer to stop sending; fails at once with "recv stream is busy" while a read runs.
  Status stop(uint64_t code);
  // True when the peer has ended its side (bytes still buffered here may remain). Never waits.
  bool peer_done() const;
  // Observer, for tests and diagnostics: true while a read (or set_pending) holds the half's
  // lock, which is when stop() answers "recv stream is busy". Never waits; it may have changed
  // by the time the caller looks at it.
  bool read_in_progress() const;

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

}  // namespace vorel::stream
