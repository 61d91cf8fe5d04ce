/*
 * Lets several holders share one send or receive stream, with an async lock per direction that
 * keeps their operations from mixing. The waiting methods copy the shared state, take the lock and
 * then use the transport stream; the `try_` forms and `poll_frame` give up at once when the lock
 * is held. On the receiving side a frame decoder sits in front of the stream and holds bytes
 * already taken from it. Each read therefore empties the decoder before it asks the stream for
 * more, which keeps the bytes in order when raw reads and frame reads alternate.
 */
#include "core/src/lib/stream/stream.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/src/framing/frame.h"
#include "core/src/framing/frame_decoder.h"
#include "platform/runtime/async_mutex.h"

namespace vorel::stream {
namespace {

// The stream ended while `missing` bytes of a read were still to come.
Error stream_ended(size_t missing) {
  return Error::closed("stream ended with " + std::to_string(missing) + " bytes remaining");
}

}  // namespace

struct CoreSendStream::Inner {
  runtime::AsyncMutex lock;
  net::SendStream stream;
};

// Bytes in `decoder` come before those still in `stream`. Code that reads `stream` directly while
// the decoder holds something would deliver bytes out of order.
struct CoreRecvStream::Inner {
  runtime::AsyncMutex lock;
  net::RecvStream stream;
  framing::FrameDecoder decoder;  // bytes read from the stream and not yet consumed; guarded by lock

  // Moves received bytes into the decoder, no more than the next frame still needs (so that
  // nothing is read ahead of the frames that callers take); returns how many. A large payload
  // takes whole received blocks as they are.
  size_t pull_received() {
    // Whole blocks are moved in without copying when the decoder can use them. An empty block
    // means none could be had, and the copying path below is tried instead.
    if (const size_t adoptable = decoder.adoptable()) {
      ByteBlock block = stream.try_take_block(adoptable);
      if (block.size > 0) {
        const size_t n = block.size;
        decoder.adopt(std::move(block));
        return n;
      }
    }
    // With 100 bytes missing and 40 received, 40 are copied now and 60 stay missing. A result of 0
    // tells the caller's loop that no progress is possible without waiting.
    const size_t n = std::min(decoder.missing(), stream.buffered());
    if (n == 0 || !stream.try_read_exact(decoder.prepare(n))) return 0;
    decoder.commit(n);
    return n;
  }

  // The next frame from the bytes received so far, without waiting.
  framing::FrameDecoder::Take take_received(uint32_t cap) {
    // Three outcomes: an error for a refused frame, nullopt while the frame is incomplete, or the
    // frame with its payload joined into one piece.
    auto taken = take_received_gathered(cap);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) return std::nullopt;
    return framing::joined(std::move(**taken));
  }
  framing::FrameDecoder::TakeGathered take_received_gathered(uint32_t cap) {
    for (;;) {
      // Ends on an error, a complete frame, or a pull that brought nothing. The decoder is asked
      // again after each pull, since what it still needs changes as bytes arrive.
      auto taken = decoder.take_gathered(cap);
      if (!taken || *taken || pull_received() == 0) return taken;
    }
  }

  // Puts a taken frame back in front of the buffered bytes.
  void unread(const framing::Frame& frame) {
    // The decoder holds wire bytes, so the frame is encoded again. Several frames must be put back
    // last one first, as each lands in front of the one before.
    decoder.push_front(framing::wire_bytes(frame.payload, frame.flags));
  }
};

CoreSendStream::CoreSendStream(net::SendStream stream)
    : inner_(std::make_shared<Inner>(Inner{{}, std::move(stream)})) {}

// `data` is only a view: the caller keeps the bytes alive until the task ends. The lock is held
// for the whole write, so writes from two holders cannot interleave.
runtime::Task<Status> CoreSendStream::write_all(std::span<const uint8_t> data) {
  auto inner = inner_;
  auto guard = co_await inner->lock.lock();
  co_return co_await inner->stream.write_all(data);
}

runtime::Task<Status> CoreSendStream::write_owned(SharedBytes data) {
  auto inner = inner_;
  auto guard = co_await inner->lock.lock();
  co_return co_await inner->stream.write_owned(std::move(data));
}

runtime::Task<Status> CoreSendStream::finish() {
  auto inner = inner_;
  auto guard = co_await inner->lock.lock();
  co_return inner->stream.finish();
}

std::optional<Status> CoreSendStream::try_write_all(std::span<const uint8_t> data,
                                                    bool then_finish) {
  // The braces select the overload taking a list of parts; without them this would call itself.
  return try_write_all({data}, then_finish);
}

std::optional<Status> CoreSendStream::try_write_all(
    std::initializer_list<std::span<const uint8_t>> parts, bool then_finish) {
  // When the lock is held elsewhere, nullopt is returned and nothing has been written.
  auto guard = inner_->lock.try_lock();
  if (!guard) return std::nullopt;
  return inner_->stream.try_write_all(parts, then_finish);
}

std::optional<Status> CoreSendStream::try_write_all(std::span<const uint8_t> head,
                                                    SharedBytes& body,
                                                    std::span<const uint8_t> tail,
                                                    bool then_finish) {
  // Giving up here leaves `body` untouched, so the caller can still send it another way.
  auto guard = inner_->lock.try_lock();
  if (!guard) return std::nullopt;
  return inner_->stream.try_write_all(head, body, tail, then_finish);
}

// Takes no lock, so a reset gets through while a write is still waiting with the lock held.
Status CoreSendStream::reset(uint64_t code) { return inner_->stream.reset(code); }

runtime::Task<Result<std::optional<uint64_t>>> CoreSendStream::stopped() {
  auto inner = inner_;
  auto guard = co_await inner->lock.lock();
  co_return co_await inner->stream.stopped();
}

runtime::Task<Status> CoreSendStream::set_priority(int32_t priority) {
  auto inner = inner_;
  auto guard = co_await inner->lock.lock();
  co_return inner->stream.set_priority(priority);
}

runtime::Task<Result<int32_t>> CoreSendStream::priority() {
  auto inner = inner_;
  auto guard = co_await inner->lock.lock();
  co_return inner->stream.priority();
}

CoreRecvStream::CoreRecvStream(net::RecvStream stream)
    : inner_(std::make_shared<Inner>(Inner{{}, std::move(stream), {}})) {}

runtime::Task<Status> CoreRecvStream::read_exact_into(std::span<uint8_t> buf) {
  auto inner = inner_;
  auto guard = co_await inner->lock.lock();
  // Example for a 10-byte buffer with 4 bytes in the decoder: those are copied first, then 6 are
  // asked of the stream. If 2 arrive, the next request is for 4; if the stream ends there, the
  // error reports 4 bytes remaining.
  size_t filled = inner->decoder.read_into(buf);
  while (filled < buf.size()) {
    // Asking for no more than the space left keeps the copy below inside `buf`.
    auto chunk = co_await inner->stream.read(buf.size() - filled);
    if (!chunk) co_return fail(chunk.error());
    if (!*chunk) {
      co_return fail(stream_ended(buf.size() - filled));
    }
    std::memcpy(buf.data() + filled, (*chunk)->data(), (*chunk)->size());
    filled += (*chunk)->size();
  }
  co_return Status{};
}

runtime::Task<Result<std::vector<uint8_t>>> CoreRecvStream::read_exact(size_t n) {
  // The handle copy and the vector both live in this coroutine, so the view given to
  // `read_exact_into` stays valid until it finishes.
  CoreRecvStream self = *this;
  std::vector<uint8_t> bytes(n);
  auto status = co_await self.read_exact_into(bytes);
  if (!status) co_return fail(status.error());
  co_return bytes;
}

runtime::Task<Result<std::optional<std::vector<uint8_t>>>> CoreRecvStream::read(size_t max_len) {
  auto inner = inner_;
  auto guard = co_await inner->lock.lock();
  // Buffered bytes are returned at once, even if fewer than asked: 3 buffered with a `max_len` of
  // 10 give 3, without waiting for the stream.
  if (!inner->decoder.empty()) {
    std::vector<uint8_t> out(std::min(max_len, inner->decoder.buffered()));
    inner->decoder.read_into(out);
    co_return std::optional(std::move(out));
  }
  co_return co_await inner->stream.read(max_len);
}

runtime::Task<Result<std::vector<uint8_t>>> CoreRecvStream::read_to_end(size_t max_size) {
  auto inner = inner_;
  auto guard = co_await inner->lock.lock();
  std::vector<uint8_t> prefix = inner->decoder.take_all();
  // Must come before the subtraction below, which would wrap around for a larger prefix. The
  // prefix counts towards the limit: 30 bytes of it under a `max_size` of 100 leave 70 for the
  // stream.
  if (prefix.size() > max_size) {
    co_return fail(Error::protocol("prepended buffer (" + std::to_string(prefix.size()) +
                                   " bytes) exceeds max_size (" + std::to_string(max_size) + ")"));
  }
  auto rest = co_await inner->stream.read_to_end(max_size - prefix.size());
  if (!rest) co_return fail(rest.error());
  prefix.insert(prefix.end(), rest->begin(), rest->end());
  co_return prefix;
}

runtime::Task<FrameResult> CoreRecvStream::read_frame(uint32_t cap, framing::FrameReader reader) {
  auto inner = inner_;
  auto guard = co_await inner->lock.lock();
  for (;;) {
    auto taken = inner->take_received(cap);
    if (!taken) {
      // Only this reader drops a refused prefix. `try_read_frames` and `poll_frame` leave it in
      // the decoder, so the refusal is still there for this method to report.
      inner->decoder.drop_refused_prefix();
      co_return std::unexpected(FrameReadError{framing::fault_error(taken.error(), reader), true});
    }
    if (*taken) co_return std::move(**taken);
    // Noted before the wait so that a failure can tell whether the stream broke off within a
    // frame's prefix or later.
    const bool in_prefix = inner->decoder.in_prefix();
    const size_t missing = inner->decoder.missing();
    auto chunk = co_await inner->stream.read(missing);
    if (!chunk) co_return std::unexpected(FrameReadError{chunk.error(), false, in_prefix});
    if (!*chunk) {
      co_return std::unexpected(FrameReadError{stream_ended(missing), false, in_prefix});
    }
    inner->decoder.push(**chunk);
  }
}

runtime::Task<Result<std::pair<std::vector<uint8_t>, uint8_t>>>
CoreRecvStream::read_one_frame_capped(uint32_t cap) {
  auto frame = co_await read_frame(cap, framing::FrameReader::kCapped);
  if (!frame) co_return fail(std::move(frame.error().error));
  co_return std::pair{std::move(frame->payload), frame->flags};
}

std::optional<std::vector<framing::Frame>> CoreRecvStream::try_read_frames(size_t count,
                                                                           uint32_t cap) {
  auto guard = inner_->lock.try_lock();
  if (!guard) return std::nullopt;
  std::vector<framing::Frame> frames;
  for (size_t i = 0; i < count; ++i) {
    auto taken = inner_->take_received(cap);
    // All or nothing: a refused frame counts like an incomplete one. If 3 frames are wanted and
    // only A and B are complete, B is put back first and then A, which restores the order A, B for
    // the next reader.
    if (!taken || !*taken) {
      for (auto it = frames.rbegin(); it != frames.rend(); ++it) inner_->unread(*it);
      return std::nullopt;
    }
    frames.push_back(std::move(**taken));
  }
  return frames;
}

// `NeedBytes` means that waiting can help. `GiveUp` covers a held lock, a refused frame and a peer
// that will send no more, without saying which; the payload of a returned frame may be in several
// pieces.
CoreRecvStream::FramePoll CoreRecvStream::poll_frame(uint32_t cap) {
  auto guard = inner_->lock.try_lock();
  if (!guard) return GiveUp{};
  auto taken = inner_->take_received_gathered(cap);
  if (!taken) return GiveUp{};
  if (*taken) return std::move(**taken);
  // Every received byte the frame needs was taken, so only the peer can complete it.
  if (inner_->stream.peer_done()) return GiveUp{};
  return NeedBytes{};
}

void CoreRecvStream::when_readable(std::function<void()> on_change) {
  // Looks at the stream's own buffer, not the decoder. After `NeedBytes` the received bytes have
  // moved to the decoder, so anything beyond 0 is new.
  inner_->stream.when_beyond(0, std::move(on_change));
}

runtime::Task<void> CoreRecvStream::set_pending(std::vector<uint8_t> bytes) {
  auto inner = inner_;
  auto guard = co_await inner->lock.lock();
  // Goes in front of what is already buffered, so the next read or frame starts with these bytes.
  inner->decoder.push_front(bytes);
}

bool CoreRecvStream::peer_done() const { return inner_->stream.peer_done(); }

bool CoreRecvStream::read_in_progress() const { return inner_->lock.locked(); }

Status CoreRecvStream::stop(uint64_t code) {
  // Does not wait for the lock: a reader may hold it until the peer sends something, so a busy
  // stream is reported as an error instead.
  auto guard = inner_->lock.try_lock();
  if (!guard) return fail(Error::closed("recv stream is busy"));
  return inner_->stream.stop(code);
}

}  // namespace vorel::stream
