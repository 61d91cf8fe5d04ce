#include "core/src/lib/stream/stream.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "core/src/framing/frame.h"
#include "platform/runtime/async_mutex.h"

namespace vorel::stream {

struct CoreSendStream::Inner {
  runtime::AsyncMutex lock;
  net::SendStream stream;
};

// Frames up to this size are read whole from received bytes (see read_buffered_frame).
constexpr uint64_t kWholeFrameLimit = 16 * 1024;

struct CoreRecvStream::Inner {
  runtime::AsyncMutex lock;
  net::RecvStream stream;
  std::vector<uint8_t> pending;  // guarded by lock

  // Copies up to `dst.size()` bytes from the front of `pending`; returns how many.
  size_t drain_front(std::span<uint8_t> dst) {
    size_t n = std::min(dst.size(), pending.size());
    std::memcpy(dst.data(), pending.data(), n);
    pending.erase(pending.begin(), pending.begin() + ptrdiff_t(n));
    return n;
  }

  // Takes `count` whole frames from the received bytes (see try_read_frames). REQUIRES: the
  // lock held and `pending` empty.
  std::optional<std::vector<std::pair<std::vector<uint8_t>, uint8_t>>> take_frames(size_t count,
                                                                                   uint32_t cap) {
    const uint32_t effective = std::min<uint32_t>(cap, uint32_t(framing::MAX_FRAME_SIZE));
    std::vector<uint32_t> lengths;
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
      std::array<uint8_t, framing::kLengthPrefixSize> prefix;
      if (!stream.try_peek(total, prefix)) return std::nullopt;
      const uint32_t length = framing::read_body_length(prefix);
      if (length == 0 || length > effective) return std::nullopt;
      lengths.push_back(length);
      total += prefix.size() + length;
    }
    std::vector<uint8_t> bytes(total);
    if (!stream.try_read_exact(bytes)) return std::nullopt;
    std::vector<std::pair<std::vector<uint8_t>, uint8_t>> frames;
    size_t at = 0;
    for (uint32_t length : lengths) {
      const uint8_t* body = bytes.data() + at + framing::kLengthPrefixSize;
      frames.emplace_back(std::vector<uint8_t>(body + 1, body + length), body[0]);
      at += framing::kLengthPrefixSize + length;
    }
    return frames;
  }
};

CoreSendStream::CoreSendStream(net::SendStream stream)
    : inner_(std::make_shared<Inner>(Inner{{}, std::move(stream)})) {}

runtime::Task<Status> CoreSendStream::write_all(std::span<const uint8_t> data) {
  auto inner = inner_;
  auto guard = co_await inner->lock.lock();
  co_return co_await inner->stream.write_all(data);
}

runtime::Task<Status> CoreSendStream::write_owned(std::vector<uint8_t> data) {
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
  auto guard = inner_->lock.try_lock();
  if (!guard) return std::nullopt;
  return inner_->stream.try_write_all(data, then_finish);
}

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
  size_t filled = inner->drain_front(buf);
  while (filled < buf.size()) {
    auto chunk = co_await inner->stream.read(buf.size() - filled);
    if (!chunk) co_return fail(chunk.error());
    if (!*chunk) {
      co_return fail(Error::closed("stream ended with " + std::to_string(buf.size() - filled) +
                                   " bytes remaining"));
    }
    std::memcpy(buf.data() + filled, (*chunk)->data(), (*chunk)->size());
    filled += (*chunk)->size();
  }
  co_return Status{};
}

runtime::Task<Result<std::vector<uint8_t>>> CoreRecvStream::read_exact(size_t n) {
  CoreRecvStream self = *this;
  std::vector<uint8_t> bytes(n);
  auto status = co_await self.read_exact_into(bytes);
  if (!status) co_return fail(status.error());
  co_return bytes;
}

runtime::Task<Result<std::optional<std::vector<uint8_t>>>> CoreRecvStream::read(size_t max_len) {
  auto inner = inner_;
  auto guard = co_await inner->lock.lock();
  if (!inner->pending.empty()) {
    std::vector<uint8_t> out(std::min(max_len, inner->pending.size()));
    inner->drain_front(out);
    co_return std::optional(std::move(out));
  }
  co_return co_await inner->stream.read(max_len);
}

runtime::Task<Result<std::vector<uint8_t>>> CoreRecvStream::read_to_end(size_t max_size) {
  auto inner = inner_;
  auto guard = co_await inner->lock.lock();
  std::vector<uint8_t> prefix = std::exchange(inner->pending, {});
  if (prefix.size() > max_size) {
    co_return fail(Error::protocol("prepended buffer (" + std::to_string(prefix.size()) +
                                   " bytes) exceeds max_size (" + std::to_string(max_size) + ")"));
  }
  auto rest = co_await inner->stream.read_to_end(max_size - prefix.size());
  if (!rest) co_return fail(rest.error());
  prefix.insert(prefix.end(), rest->begin(), rest->end());
  co_return prefix;
}

CoreRecvStream::FrameStep CoreRecvStream::take_whole_frame(uint32_t cap) {
  auto& inner = *inner_;
  // Bytes are left unread until the frame is whole, so the frame must fit well within what flow
  // control lets the peer send ahead; larger frames take the three-read path, which reads as
  // the bytes come.
  const uint64_t whole_limit = std::min<uint64_t>(kWholeFrameLimit, inner.stream.flow_window() / 2);
  if (whole_limit < framing::kLengthPrefixSize + 1) return GiveUp{};
  const uint32_t effective = std::min<uint32_t>(
      {cap, uint32_t(framing::MAX_FRAME_SIZE), uint32_t(whole_limit - framing::kLengthPrefixSize)});
  auto guard = inner.lock.try_lock();
  if (!guard || !inner.pending.empty()) return GiveUp{};
  // Counted before the attempt: bytes that complete the frame after it make the wait for more
  // than `have` end at once. Counted after, they would be waited beyond, possibly for ever.
  const size_t have = inner.stream.buffered();
  if (auto frames = inner.take_frames(1, cap)) return std::move(frames->front());
  std::array<uint8_t, framing::kLengthPrefixSize> prefix;
  if (inner.stream.try_peek(0, prefix)) {
    const uint32_t length = framing::read_body_length(prefix);
    if (length == 0 || length > effective) return GiveUp{};
  }
  if (inner.stream.peer_done()) return GiveUp{};  // the frame cannot become whole
  return WaitBeyond{have};
}

void CoreRecvStream::when_beyond(size_t n, std::function<void()> on_change) {
  inner_->stream.when_beyond(n, std::move(on_change));
}

runtime::Task<std::optional<std::pair<std::vector<uint8_t>, uint8_t>>>
CoreRecvStream::read_buffered_frame(uint32_t cap) {
  CoreRecvStream self = *this;  // the coroutine must not depend on `this` once suspended
  for (;;) {
    FrameStep step = self.take_whole_frame(cap);
    if (auto* frame = std::get_if<0>(&step)) co_return std::move(*frame);
    if (std::holds_alternative<GiveUp>(step)) co_return std::nullopt;
    if (!co_await self.inner_->stream.wait_beyond(std::get<WaitBeyond>(step).buffered)) {
      co_return std::nullopt;
    }
  }
}

runtime::Task<Result<std::pair<std::vector<uint8_t>, uint8_t>>>
CoreRecvStream::read_one_frame_capped(uint32_t cap) {
  CoreRecvStream self = *this;
  if (auto frame = co_await self.read_buffered_frame(cap)) co_return std::move(*frame);
  uint8_t prefix[4];
  if (auto status = co_await self.read_exact_into(prefix); !status) co_return fail(status.error());
  uint32_t length = uint32_t(prefix[0]) | uint32_t(prefix[1]) << 8 | uint32_t(prefix[2]) << 16 |
                    uint32_t(prefix[3]) << 24;
  if (length == 0) co_return fail(Error::protocol("zero-length frame"));
  uint32_t effective = std::min<uint32_t>(cap, uint32_t(framing::MAX_FRAME_SIZE));
  if (length > effective) {
    co_return fail(Error::protocol("frame too large: " + std::to_string(length) + " exceeds cap " +
                                   std::to_string(effective)));
  }
  uint8_t flags;
  if (auto status = co_await self.read_exact_into({&flags, 1}); !status) {
    co_return fail(status.error());
  }
  std::vector<uint8_t> payload(length - 1);
  if (auto status = co_await self.read_exact_into(payload); !status) co_return fail(status.error());
  co_return std::pair{std::move(payload), flags};
}

std::optional<std::vector<std::pair<std::vector<uint8_t>, uint8_t>>>
CoreRecvStream::try_read_frames(size_t count, uint32_t cap) {
  auto guard = inner_->lock.try_lock();
  if (!guard || !inner_->pending.empty()) return std::nullopt;
  return inner_->take_frames(count, cap);
}

runtime::Task<void> CoreRecvStream::set_pending(std::vector<uint8_t> bytes) {
  auto inner = inner_;
  auto guard = co_await inner->lock.lock();
  inner->pending = std::move(bytes);
}

bool CoreRecvStream::peer_done() const { return inner_->stream.peer_done(); }

Status CoreRecvStream::stop(uint64_t code) {
  auto guard = inner_->lock.try_lock();
  if (!guard) return fail(Error::closed("recv stream is busy"));
  return inner_->stream.stop(code);
}

}  // namespace vorel::stream
