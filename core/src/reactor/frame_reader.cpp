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

}  // namespace

runtime::Task<void> read_all_frames(std::shared_ptr<CallStreamReader> stream,
                                    runtime::Sender<WireFrame> wire,
                                    std::shared_ptr<const FrameCapPolicy> policy) {
  for (;;) {
    auto header = co_await stream->read_frame(kHeaderFrameCap);
    if (!header) co_return;
    if ((header->flags & FLAG_HEADER) == 0) {
      // A lone cancel is passed on so the dispatcher can report it; anything else ends here.
      if (header->flags & FLAG_CANCEL) co_await wire.send(std::move(*header));
      co_return;
    }
    const auto cap = call_cap(policy.get(), *header);
    if (!cap) co_return;
    if (!co_await wire.send(std::move(*header))) co_return;

    for (;;) {
      auto frame = co_await stream->read_frame(*cap);
      if (!frame) co_return;
      const uint8_t flags = frame->flags;
      if (!co_await wire.send(std::move(*frame))) co_return;
      if (flags & FLAG_HEADER) co_return;  // the dispatcher decides: violation or next call
      if (flags & FLAG_END_STREAM) break;
    }
  }
}

}  // namespace vorel::reactor
