// The core's stream halves: shared handles over the transport's send and receive halves, each
// serialised by a one-permit lock so that tasks sharing a half never interleave within one call.
//
// `CoreRecvStream` keeps `pending`: bytes already read from the stream but not yet consumed
// (the reactor puts a frame it has read back there); every read drains `pending` first.
// Thread safety: any thread; copies share one half.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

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
  runtime::Task<Status> write_owned(std::vector<uint8_t> data);
  runtime::Task<Status> finish();
  // As write_all (then finish, when `then_finish`) when that needs no wait: the half is free
  // and every byte fits the send buffer. nullopt when it would wait; nothing was written then.
  std::optional<Status> try_write_all(std::span<const uint8_t> data, bool then_finish = false);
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

class CoreRecvStream {
 public:
  explicit CoreRecvStream(net::RecvStream stream);

  // Fills `buf` completely: `pending` first, then the stream. Errors: "stream ended with {}
  // bytes remaining" at a premature end; the stream's own error otherwise.
  // Cancellation: partial (bytes copied into `buf` are lost to later readers).
  runtime::Task<Status> read_exact_into(std::span<uint8_t> buf);
  runtime::Task<Result<std::vector<uint8_t>>> read_exact(size_t n);
  // Up to `max_len` bytes: from `pending` when it has any, else one chunk of the stream;
  // nullopt at the end of the stream.
  runtime::Task<Result<std::optional<std::vector<uint8_t>>>> read(size_t max_len);
  // `pending` as a prefix, then the rest of the stream, at most `max_size` bytes in all.
  runtime::Task<Result<std::vector<uint8_t>>> read_to_end(size_t max_size);
  // Reads one frame whose body is at most min(cap, MAX_FRAME_SIZE); the payload buffer is
  // allocated only after the length passed the cap. Returns (payload, flags).
  runtime::Task<Result<std::pair<std::vector<uint8_t>, uint8_t>>> read_one_frame_capped(
      uint32_t cap);
  // Takes `count` whole frames, each body within min(cap, MAX_FRAME_SIZE), when every byte of
  // them is already received and the half is free; nullopt (nothing taken) otherwise, also for
  // a length out of range (the waiting readers report those).
  std::optional<std::vector<std::pair<std::vector<uint8_t>, uint8_t>>> try_read_frames(
      size_t count, uint32_t cap);
  // One frame, taken whole from received bytes, waiting for more while it is incomplete: one
  // step per frame instead of three reads. nullopt when it cannot finish that way (bytes given
  // back are pending, the half is busy, the length is out of range, or the stream can bring
  // no more bytes); nothing was taken then, and the three-read path reports what is wrong.
  runtime::Task<std::optional<std::pair<std::vector<uint8_t>, uint8_t>>> read_buffered_frame(
      uint32_t cap);

  // One step of read_buffered_frame, for callers that are not coroutines: the frame, or how
  // many bytes are buffered (wait with `when_beyond` for more than that), or kGiveUp when the
  // three-read path must take over.
  struct WaitBeyond {
    size_t buffered;
  };
  struct GiveUp {};
  using FrameStep = std::variant<std::pair<std::vector<uint8_t>, uint8_t>, WaitBeyond, GiveUp>;
  FrameStep take_whole_frame(uint32_t cap);
  // Runs `on_change` once, on a runtime thread, when more than `n` bytes are buffered or no
  // more can come.
  void when_beyond(size_t n, std::function<void()> on_change);
  // Gives bytes back: later readers see them first.
  runtime::Task<void> set_pending(std::vector<uint8_t> bytes);
  // Asks the peer to stop sending; fails at once with "recv stream is busy" while a read runs.
  Status stop(uint64_t code);
  // True when the peer has ended its side (bytes still pending here may remain). Never waits.
  bool peer_done() const;

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

}  // namespace vorel::stream
