#include "core/src/reactor/frame_reader.h"

#include "core/src/framing/frame.h"

namespace vorel::reactor {

using framing::FLAG_CANCEL;
using framing::FLAG_END_STREAM;
using framing::FLAG_HEADER;

namespace {

// The cap of a call announced by `header`, or nullopt when the policy refuses the call.
std::optional<uint32_t> call_cap(const FrameCapPolicy* policy, const WireFrame& header) {
  if (policy == nullptr) return kDefaultCallFrameCap;
  const FrameCapDecision decision = (*policy)(header.payload);
  if (std::holds_alternative<RefuseCall>(decision)) return std::nullopt;
  if (const auto* cap = std::get_if<FrameCap>(&decision)) return cap->cap;
  return kDefaultCallFrameCap;
}

// Hands `frame` over and rings; false when the dispatcher is gone.
runtime::Task<bool> hand_over(runtime::Sender<WireFrame>& wire, runtime::Doorbell& bell,
                              WireFrame frame) {
  const bool sent = co_await wire.send(std::move(frame));
  bell.ring();
  co_return sent;
}

runtime::Task<void> read_frames(std::shared_ptr<CallStreamReader> stream,
                                runtime::Sender<WireFrame> wire,
                                std::shared_ptr<const FrameCapPolicy> policy,
                                std::shared_ptr<runtime::Doorbell> bell) {
  for (;;) {
    auto header = co_await stream->read_frame(kHeaderFrameCap);
    if (!header) co_return;
    if ((header->flags & FLAG_HEADER) == 0) {
      // A lone cancel is passed on so the dispatcher can report it; anything else ends here.
      if (header->flags & FLAG_CANCEL) co_await hand_over(wire, *bell, std::move(*header));
      co_return;
    }
    const auto cap = call_cap(policy.get(), *header);
    if (!cap) co_return;
    if (!co_await hand_over(wire, *bell, std::move(*header))) co_return;

    for (;;) {
      auto frame = co_await stream->read_frame(*cap);
      if (!frame) co_return;
      const uint8_t flags = frame->flags;
      if (!co_await hand_over(wire, *bell, std::move(*frame))) co_return;
      if (flags & FLAG_HEADER) co_return;  // the dispatcher decides: violation or next call
      if (flags & FLAG_END_STREAM) break;
    }
  }
}

}  // namespace

runtime::Task<void> read_all_frames(std::shared_ptr<CallStreamReader> stream,
                                    runtime::Sender<WireFrame> wire,
                                    std::shared_ptr<const FrameCapPolicy> policy,
                                    std::shared_ptr<runtime::Doorbell> bell) {
  // Built before the co_await (see task.h). The inner frame owns the sender, so it is gone
  // when the last ring says the reader has ended.
  auto reading = read_frames(std::move(stream), std::move(wire), std::move(policy), bell);
  co_await std::move(reading);
  bell->ring();
}

}  // namespace vorel::reactor
